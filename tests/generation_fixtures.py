#!/usr/bin/env python3
"""Writes PNG images carrying image generators' settings, each in its writer's
shape, and the hostile and look-alike cases beside them. Used by
generation_check.py, which imports CASES; run alone it writes the images into a
folder: generation_fixtures.py DIR."""
import json
import os
import struct
import sys
import zlib


def chunk(kind, data):
    return (struct.pack('>I', len(data)) + kind + data +
            struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff))


def png(texts, width=8, height=8):
    """A grey image with the texts: (chunk type, key, text as str or bytes)."""
    out = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height,
                                                            8, 0, 0, 0, 0))
    for kind, key, text in texts:
        raw = text if isinstance(text, bytes) else None
        if kind == 'eXIf':  # the block itself; no key
            data = raw
        elif kind == 'tEXt':
            data = key.encode('latin-1') + b'\0' + (raw or text.encode('latin-1'))
        elif kind == 'zTXt':
            data = key.encode('latin-1') + b'\0\0' + zlib.compress(
                raw or text.encode('latin-1'))
        else:
            data = key.encode('latin-1') + b'\0\0\0\0\0' + (raw or text.encode('utf-8'))
        out += chunk(kind.encode(), data)
    rows = b''.join(b'\0' + b'\x80' * width for _ in range(height))
    return out + chunk(b'IDAT', zlib.compress(rows)) + chunk(b'IEND', b'')


ABSENT = object()  # an expected field that must not be there


def link(node, output=0):
    return [str(node), output]


# A two-pass graph: a base pass whose positive conditioning combines a whole-image
# prompt with one set to an area, a LoRA between the checkpoint and the sampler,
# and a second pass that refines the upscaled latent of the first.
TWO_PASS_GRAPH = {
    "4": {"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": "base-model.safetensors"}},
    "10": {"class_type": "LoraLoader", "inputs": {"lora_name": "detail.safetensors",
           "strength_model": 0.75, "strength_clip": 1.0, "model": link(4), "clip": link(4, 1)}},
    "6": {"class_type": "CLIPTextEncode", "inputs": {"text": "a harbour at dusk, \"oil\" painting", "clip": link(10, 1)}},
    "11": {"class_type": "CLIPTextEncode", "inputs": {"text": "a red boat", "clip": link(10, 1)}},
    "12": {"class_type": "ConditioningSetArea", "inputs": {"conditioning": link(11), "width": 256,
           "height": 192, "x": 64, "y": 320, "strength": 1.2}},
    "13": {"class_type": "ConditioningCombine", "inputs": {"conditioning_1": link(6), "conditioning_2": link(12)}},
    "7": {"class_type": "CLIPTextEncode", "inputs": {"text": "blurry, text", "clip": link(10, 1)}},
    "5": {"class_type": "EmptyLatentImage", "inputs": {"width": 768, "height": 512, "batch_size": 1}},
    "3": {"class_type": "KSampler", "inputs": {"seed": 156680208700286, "steps": 20, "cfg": 8.5,
          "sampler_name": "euler", "scheduler": "normal", "denoise": 1.0, "model": link(10),
          "positive": link(13), "negative": link(7), "latent_image": link(5)}},
    "14": {"class_type": "LatentUpscale", "inputs": {"samples": link(3), "upscale_method": "nearest-exact",
           "width": 1536, "height": 1024, "crop": "disabled"}},
    "15": {"class_type": "KSampler", "inputs": {"seed": 42, "steps": 14, "cfg": 7, "sampler_name": "dpmpp_2m",
           "scheduler": "karras", "denoise": 0.5, "model": link(10), "positive": link(13),
           "negative": link(7), "latent_image": link(14)}},
    "8": {"class_type": "VAEDecode", "inputs": {"samples": link(15), "vae": link(4, 2)}},
    "9": {"class_type": "SaveImage", "inputs": {"filename_prefix": "example", "images": link(8)}},
}

# The newer sampler: noise, guider, sampler and sigmas in nodes of their own, the
# negative side an empty conditioning.
CUSTOM_SAMPLER_GRAPH = {
    "1": {"class_type": "UNETLoader", "inputs": {"unet_name": "flow-model.safetensors", "weight_dtype": "default"}},
    "2": {"class_type": "CLIPTextEncode", "inputs": {"text": "a lighthouse", "clip": link(9)}},
    "3": {"class_type": "CFGGuider", "inputs": {"model": link(1), "positive": link(2), "negative": link(4), "cfg": 3.5}},
    "4": {"class_type": "ConditioningZeroOut", "inputs": {"conditioning": link(2)}},
    "5": {"class_type": "RandomNoise", "inputs": {"noise_seed": 7}},
    "6": {"class_type": "KSamplerSelect", "inputs": {"sampler_name": "euler"}},
    "7": {"class_type": "BasicScheduler", "inputs": {"scheduler": "simple", "steps": 25, "denoise": 1.0, "model": link(1)}},
    "8": {"class_type": "EmptySD3LatentImage", "inputs": {"width": 1024, "height": 1024, "batch_size": 1}},
    "9": {"class_type": "DualCLIPLoader", "inputs": {"clip_name1": "a.safetensors", "clip_name2": "b.safetensors"}},
    "10": {"class_type": "SamplerCustomAdvanced", "inputs": {"noise": link(5), "guider": link(3),
           "sampler": link(6), "sigmas": link(7), "latent_image": link(8)}},
}

# A custom node between the sampler and its prompt: the prompt cannot be traced.
CUSTOM_NODE_GRAPH = {
    "4": {"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": "m.safetensors"}},
    "6": {"class_type": "ExampleOrgPromptMixer", "inputs": {"a": "one", "b": "two", "clip": link(4, 1)}},
    "7": {"class_type": "CLIPTextEncode", "inputs": {"text": "bad", "clip": link(4, 1)}},
    "5": {"class_type": "EmptyLatentImage", "inputs": {"width": 512, "height": 512, "batch_size": 1}},
    "3": {"class_type": "KSampler", "inputs": {"seed": 1, "steps": 10, "cfg": 5, "sampler_name": "euler",
          "scheduler": "normal", "denoise": 1, "model": link(4), "positive": link(6),
          "negative": link(7), "latent_image": link(5)}},
}

# A cycle: the conditioning combines itself.
CYCLIC_GRAPH = {
    "1": {"class_type": "ConditioningCombine", "inputs": {"conditioning_1": link(2), "conditioning_2": link(1)}},
    "2": {"class_type": "ConditioningCombine", "inputs": {"conditioning_1": link(1), "conditioning_2": link(2)}},
    "3": {"class_type": "KSampler", "inputs": {"seed": 5, "steps": 10, "cfg": 5, "sampler_name": "euler",
          "scheduler": "normal", "denoise": 1, "model": link(4), "positive": link(1),
          "negative": link(2), "latent_image": link(3)}},
    "4": {"class_type": "LoraLoader", "inputs": {"lora_name": "l", "strength_model": 1, "model": link(4)}},
}

A1111_TEXT = (
    'masterpiece, a "quoted" harbour, at dusk <lora:detail-tweaker:0.8> <lora:film:1.1>\n'
    'second prompt line\n'
    'Negative prompt: lowres, text\n'
    'Steps: 28, Sampler: DPM++ 2M, Schedule type: Karras, CFG scale: 6.5, Seed: 3804176352, '
    'Size: 512x768, Model hash: 6ce0161689, Model: example-model-v1, VAE hash: 735e4c3a44, '
    'VAE: example-vae.pt, Denoising strength: 0.45, Clip skip: 2, '
    'Hires upscale: 2, Hires steps: 12, Hires upscaler: Latent (nearest-exact), '
    'Lora hashes: "detail-tweaker: 7c6bad76eb54, film: 0123456789ab", '
    'TI hashes: "easynegative: c74b4e810b03", '
    'Style note: "commas, and: colons", Refiner: example-refiner [7440042bbd], '
    'Refiner switch at: 0.8, Version: v1.7.0, Clip skip: 3')

A1111_HASHES = (
    'a lighthouse\n'
    'Steps: 20, Sampler: Euler a, CFG scale: 7, Seed: 1, Size: 640x640, Model: m, '
    'Hashes: {"vae": "aaaa", "lora:x": "bbbb", "model": "cccc"}, Version: f0.0.17v1.8.0')

INVOKE_V3 = {
    "generation_mode": "txt2img", "positive_prompt": "a castle", "negative_prompt": "fog",
    "width": 512, "height": 768, "seed": 2846923474, "rand_device": "cpu", "cfg_scale": 7.5,
    "steps": 30, "scheduler": "euler_a", "app_version": "3.4.0",
    "model": {"model_name": "example-1.5", "base_model": "sd-1", "model_type": "main"},
    "vae": {"model_name": "example-vae", "base_model": "sd-1"},
    "loras": [{"lora": {"model_name": "ink", "base_model": "sd-1"}, "weight": 0.6}],
}
INVOKE_V4 = {
    "generation_mode": "sdxl_img2img", "positive_prompt": "a tower", "negative_prompt": "",
    "width": 1024, "height": 1024, "seed": 9, "cfg_scale": 5, "steps": 40,
    "scheduler": "dpmpp_2m", "strength": 0.35, "app_version": "4.2.1",
    "model": {"key": "k1", "hash": "blake3:abcd", "name": "example-xl", "base": "sdxl", "type": "main"},
    "loras": [{"model": {"key": "k2", "hash": "blake3:ef01", "name": "pencil"}, "weight": 0.9}],
}
SD_METADATA = {
    "model": "stable diffusion", "model_weights": "example-1.4", "model_hash": "fe4efff1e1",
    "app_id": "invoke-ai/InvokeAI", "app_version": "2.2.4",
    "image": {"prompt": [{"prompt": "a forest [fog]", "weight": 1}], "steps": 50,
              "cfg_scale": 7.5, "threshold": 0, "perlin": 0, "height": 512, "width": 512,
              "seed": 1234, "seamless": False, "type": "txt2img", "sampler": "k_lms"},
}
NOVELAI_COMMENT = {
    "prompt": "1girl, harbour", "steps": 28, "height": 1216, "width": 832, "scale": 5.0,
    "uncond_scale": 1.0, "cfg_rescale": 0.0, "seed": 2210370521, "n_samples": 1,
    "noise_schedule": "native", "sampler": "k_euler_ancestral", "uc": "lowres, bad hands",
    "strength": 0.7, "noise": 0.2,
}
FOOOCUS = {
    "adm_guidance": "(1.5, 0.8, 0.3)", "base_model": "example-xl-v8", "base_model_hash": "aeb7e9e689",
    "guidance_scale": 4, "lora_combined_1": "offset-example.safetensors : 0.1",
    "metadata_scheme": "fooocus", "negative_prompt": "", "performance": "Speed",
    "prompt": "a windmill", "refiner_model": "None", "refiner_switch": 0.5,
    "resolution": "(1152, 896)", "sampler": "dpmpp_2m_sde_gpu", "scheduler": "karras",
    "seed": "4113957364447146577", "sharpness": 2, "steps": 30, "styles": "['V2', 'Enhance']",
    "version": "Fooocus v2.3.1",
}
SWARM = {"sui_image_params": {"prompt": "a bridge", "negativeprompt": "rain", "model": "example-xl",
                              "seed": 77, "steps": 30, "cfgscale": 6, "width": 1024, "height": 768,
                              "sampler": "euler", "scheduler": "karras", "loras": ["ink", "line"],
                              "loraweights": ["0.5", "1"], "swarm_version": "0.9.2.1"},
         "sui_extra_data": {"date": "2026-12-22"}}


XMP = ('<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF '
       'xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description '
       'xmlns:Iptc4xmpExt="http://iptc.org/std/Iptc4xmpExt/2008-02-29/" '
       'Iptc4xmpExt:DigitalSourceType="http://cv.iptc.org/newscodes/digitalsourcetype/'
       'trainedAlgorithmicMedia"/></rdf:RDF></x:xmpmeta>')


def xmp_user_comment(comment, creator_tool='Draw Things'):
    """An XMP packet as Draw Things writes it: the settings' JSON as the default
    item of exif:UserComment, the prompt in dc:description beside it."""
    def escaped(text):
        return text.replace('&', '&amp;').replace('<', '&lt;').replace('>', '&gt;')
    return ('<?xpacket begin="\ufeff" id="W5M0MpCehiHzreSzNTczkc9d"?>'
            '<x:xmpmeta xmlns:x="adobe:ns:meta/" x:xmptk="XMP Core 6.0.0"><rdf:RDF '
            'xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description rdf:about="" '
            'xmlns:xmp="http://ns.adobe.com/xap/1.0/" xmlns:exif="http://ns.adobe.com/exif/1.0/" '
            'xmlns:dc="http://purl.org/dc/elements/1.1/">'
            '<xmp:CreatorTool>%s</xmp:CreatorTool>'
            '<exif:UserComment><rdf:Alt><rdf:li xml:lang="x-default">%s</rdf:li></rdf:Alt>'
            '</exif:UserComment><dc:description><rdf:Alt><rdf:li xml:lang="x-default">a lantern'
            '</rdf:li></rdf:Alt></dc:description></rdf:Description></rdf:RDF></x:xmpmeta>'
            '<?xpacket end="w"?>') % (escaped(creator_tool), escaped(comment))


DRAW_THINGS = {"c": "a paper lantern, <soft> light", "uc": "blurry", "seed": 1187349527,
               "steps": 20, "scale": 4.5, "sampler": "DPM++ 2M Karras",
               "model": "example_xl_f16.ckpt", "size": "1024x768", "strength": 1,
               "seed_mode": "Scale Alike", "shift": 1.0, "v2": {"width": 1024}}


def exif_user_comment(text, charset=b'ASCII\0\0\0', encoding='ascii'):
    """A little-endian EXIF block: IFD 0 with the EXIF IFD's offset, and there a
    UserComment (UNDEFINED, its charset's eight bytes first)."""
    comment = charset + text.encode(encoding)
    ifd0 = struct.pack('<H', 1) + struct.pack('<HHII', 0x8769, 4, 1, 26) + struct.pack('<I', 0)
    exif_ifd = (struct.pack('<H', 1) + struct.pack('<HHII', 0x9286, 7, len(comment), 44) +
                struct.pack('<I', 0))
    return b'II*\0' + struct.pack('<I', 8) + ifd0 + exif_ifd + comment


def raw_profile(kind, payload):
    """A raw profile text as ImageMagick writes one: type, length, hex digits."""
    digits = payload.hex()
    lines = '\n'.join(digits[i:i + 72] for i in range(0, len(digits), 72))
    return '\n%s\n%8d\n%s\n' % (kind, len(payload), lines)


def deep(depth):
    return '{"a":' * depth + '1' + '}' * depth


def reverse_ids(count):
    """A graph of count nodes whose ids fall: the worst order for a sort by
    insertion; one sampler at the end of a chain of reroutes of its own."""
    nodes = ['"%d":{"class_type":"Reroute","inputs":{"x":["%d",0]}}' % (i, i - 1)
             for i in range(count, 1, -1)]
    nodes.append('"1":{"class_type":"KSampler","inputs":{"seed":3,"positive":["%d",0],'
                 '"model":["%d",0],"negative":["1",0]}}' % (count, count))
    return '{' + ','.join(nodes) + '}'


def many_nodes(count):
    return '{' + ','.join('"%d":{"class_type":"Reroute","inputs":{"x":["%d",0]}}' % (i, i + 1)
                          for i in range(count)) + '}'


# Each case: name, texts, what the generation member must hold (None: no member),
# and a text some warning must hold (or None: no generation warning).
CASES = [
    ('a1111-hires-lora', [('tEXt', 'parameters', A1111_TEXT)], {
        'generator': {'name': 'AUTOMATIC1111', 'version': 'v1.7.0'},
        'prompt': 'masterpiece, a "quoted" harbour, at dusk <lora:detail-tweaker:0.8> '
                  '<lora:film:1.1>\nsecond prompt line',
        'negative_prompt': 'lowres, text', 'seed': 3804176352, 'steps': 28,
        'sampler': 'DPM++ 2M', 'scheduler': 'Karras', 'cfg_scale': 6.5, 'width': 512,
        'height': 768, 'model': {'name': 'example-model-v1', 'hash': '6ce0161689'},
        'models': [{'role': 'lora', 'name': 'detail-tweaker', 'weight': 0.8, 'hash': '7c6bad76eb54'},
                   {'role': 'lora', 'name': 'film', 'weight': 1.1, 'hash': '0123456789ab'},
                   {'role': 'refiner', 'name': 'example-refiner', 'hash': '7440042bbd'},
                   {'role': 'vae', 'name': 'example-vae.pt', 'hash': '735e4c3a44'},
                   {'role': 'embedding', 'name': 'easynegative', 'hash': 'c74b4e810b03'}],
        'samplers': [{'type': 'base', 'steps': 28}, {'type': 'hires', 'steps': 12, 'denoise': 0.45,
                                                     'from': 'base'}],
        'settings': {'Clip skip': '2', 'Hires upscaler': 'Latent (nearest-exact)',
                     'Style note': 'commas, and: colons', 'Refiner switch at': '0.8',
                     'Hires upscale': 2, 'Sampler': ABSENT},
    }, None),
    ('a1111-hashes-forge', [('iTXt', 'parameters', A1111_HASHES)], {
        'generator': {'name': 'Forge', 'version': 'f0.0.17v1.8.0'},
        'prompt': 'a lighthouse', 'model': {'name': 'm', 'hash': 'cccc'},
        'models': [{'role': 'lora', 'name': 'x', 'hash': 'bbbb'}],
        'settings': {'VAE hash': 'aaaa'}, 'cfg_scale': 7, 'width': 640,
    }, None),
    ('comfy-two-pass-area', [('tEXt', 'prompt', json.dumps(TWO_PASS_GRAPH)),
                             ('tEXt', 'workflow', '{"nodes": []}')], {
        'generator': {'name': 'ComfyUI'}, 'seed': 156680208700286, 'steps': 20,
        'cfg_scale': 8.5, 'sampler': 'euler', 'scheduler': 'normal', 'width': 768,
        'height': 512, 'negative_prompt': 'blurry, text',
        'model': {'name': 'base-model.safetensors'},
        'models': [{'role': 'checkpoint', 'name': 'base-model.safetensors'},
                   {'role': 'lora', 'name': 'detail.safetensors', 'weight': 0.75}],
        'samplers': [
            {'node': '3', 'type': 'KSampler', 'traced': True, 'prompts': [
                {'text': 'a harbour at dusk, "oil" painting', 'negative': False},
                {'text': 'a red boat', 'negative': False,
                 'area': {'x': 64, 'y': 320, 'width': 256, 'height': 192, 'strength': 1.2}},
                {'text': 'blurry, text', 'negative': True}]},
            {'node': '15', 'type': 'KSampler', 'traced': True, 'from': '3', 'denoise': 0.5,
             'steps': 14, 'width': 1536, 'height': 1024}],
        'workflow': {'size': 13},
    }, None),
    ('comfy-custom-sampler', [('tEXt', 'prompt', json.dumps(CUSTOM_SAMPLER_GRAPH))], {
        'prompt': 'a lighthouse', 'seed': 7, 'steps': 25, 'cfg_scale': 3.5,
        'sampler': 'euler', 'scheduler': 'simple', 'width': 1024,
        'model': {'name': 'flow-model.safetensors'},
        'samplers': [{'node': '10', 'traced': True,
                      'prompts': [{'text': 'a lighthouse', 'negative': False}]}],
    }, None),
    ('comfy-untraceable-node', [('tEXt', 'prompt', json.dumps(CUSTOM_NODE_GRAPH))], {
        'samplers': [{'node': '3', 'traced': False}],
    }, None),
    ('comfy-cycle', [('tEXt', 'prompt', json.dumps(CYCLIC_GRAPH))], {
        'samplers': [{'node': '3', 'traced': False, 'prompts': []}],
    }, None),
    ('invokeai-v3', [('iTXt', 'invokeai_metadata', json.dumps(INVOKE_V3))], {
        'generator': {'name': 'InvokeAI', 'version': '3.4.0'}, 'prompt': 'a castle',
        'negative_prompt': 'fog', 'seed': 2846923474, 'steps': 30, 'cfg_scale': 7.5,
        'scheduler': 'euler_a', 'width': 512, 'height': 768, 'model': {'name': 'example-1.5'},
        'models': [{'role': 'vae', 'name': 'example-vae'},
                   {'role': 'lora', 'name': 'ink', 'weight': 0.6}],
    }, None),
    ('invokeai-v4', [('iTXt', 'invokeai_metadata', json.dumps(INVOKE_V4))], {
        'prompt': 'a tower', 'denoise': 0.35,
        'model': {'name': 'example-xl', 'hash': 'blake3:abcd'},
        'models': [{'role': 'lora', 'name': 'pencil', 'hash': 'blake3:ef01', 'weight': 0.9}],
    }, None),
    ('invokeai-sd-metadata', [('tEXt', 'sd-metadata', json.dumps(SD_METADATA))], {
        'generator': {'name': 'InvokeAI', 'version': '2.2.4'}, 'prompt': 'a forest',
        'negative_prompt': 'fog',
        'model': {'name': 'example-1.4', 'hash': 'fe4efff1e1'}, 'sampler': 'k_lms',
        'seed': 1234, 'steps': 50,
    }, None),
    ('invokeai-dream', [('tEXt', 'Dream', '"a quiet lake, at dawn" -s 50 -S 3356843 -W 512 -H 640 -C 7.5 -A k_lms')], {
        'prompt': 'a quiet lake, at dawn', 'steps': 50, 'seed': 3356843, 'width': 512,
        'height': 640, 'cfg_scale': 7.5, 'sampler': 'k_lms',
    }, None),
    # The older prompt syntax: brackets hold the negative prompt, up to the first
    # close on their line, each replaced by a space; the parts joined by one.
    ('invokeai-dream-brackets', [('tEXt', 'Dream', '"a lake [boats, people]  at dawn[blur] [a [b] c" -s 20')], {
        'prompt': 'a lake at dawn c', 'negative_prompt': 'boats, people blur a [b', 'steps': 20,
    }, None),
    ('invokeai-dream-open-bracket', [('tEXt', 'Dream', '"a [lake" -s 20')], {
        'prompt': 'a [lake', 'negative_prompt': ABSENT,
    }, None),
    ('invokeai-dream-only-brackets', [('tEXt', 'Dream', '"[fog]" -s 20')], {
        'prompt': ABSENT, 'negative_prompt': 'fog',
    }, None),
    # Brackets that never close: looked at once each, not each to the end.
    ('invokeai-dream-unclosed-brackets', [('tEXt', 'Dream', '"' + '[' * 300000 + '" -s 3')], {
        'prompt': '[' * 300000, 'negative_prompt': ABSENT, 'steps': 3,
    }, None),
    ('draw-things', [('iTXt', 'XML:com.adobe.xmp', xmp_user_comment(json.dumps(DRAW_THINGS)))], {
        'source': {'chunk': 'iTXt', 'key': 'XML:com.adobe.xmp', 'property': 'exif:UserComment',
                   'after_image': False},
        'generator': {'name': 'Draw Things'}, 'prompt': 'a paper lantern, <soft> light',
        'negative_prompt': 'blurry', 'seed': 1187349527, 'steps': 20, 'cfg_scale': 4.5,
        'sampler': 'DPM++ 2M Karras', 'model': {'name': 'example_xl_f16.ckpt'},
        'width': 1024, 'height': 768, 'denoise': ABSENT,
        'settings': {'seed_mode': 'Scale Alike', 'shift': 1.0, 'v2': ABSENT, 'c': ABSENT},
    }, None),
    # The same shape from another tool: read, but the generator is not named.
    ('user-comment-json-other-tool', [('iTXt', 'XML:com.adobe.xmp', xmp_user_comment(
        json.dumps({"c": "a kite", "steps": 8, "strength": 0.4, "size": "64x"}), 'Example Editor'))], {
        'generator': ABSENT, 'prompt': 'a kite', 'steps': 8, 'denoise': 0.4, 'width': ABSENT,
        'height': ABSENT,
    }, 'size is no number'),
    # The same from raw profiles: the record names the profile's chunk and key.
    ('draw-things-raw-profile', [('zTXt', 'Raw profile type xmp', raw_profile('xmp', xmp_user_comment(
        json.dumps({"c": "a kite", "steps": 8})).encode()))], {
        'source': {'chunk': 'zTXt', 'key': 'Raw profile type xmp', 'property': 'exif:UserComment'},
        'generator': {'name': 'Draw Things'}, 'prompt': 'a kite', 'steps': 8,
    }, None),
    ('exif-raw-profile-parameters', [('tEXt', 'Raw profile type exif', raw_profile(
        'exif', exif_user_comment('a reef\nSteps: 4, Seed: 9')))], {
        'source': {'chunk': 'tEXt', 'key': 'Raw profile type exif', 'property': 'UserComment'},
        'prompt': 'a reef', 'steps': 4, 'seed': 9, 'generator': ABSENT,
    }, None),
    ('exif-user-comment-parameters', [('eXIf', '', exif_user_comment(
        'a fjord, \u00e9t\u00e9\nNegative prompt: fog\nSteps: 12, Seed: 5, Version: v1.9.0',
        b'UNICODE\0', 'utf-16-le'))], {
        'source': {'chunk': 'eXIf', 'key': ABSENT, 'property': 'UserComment'},
        'generator': {'name': 'AUTOMATIC1111', 'version': 'v1.9.0'},
        'prompt': 'a fjord, \u00e9t\u00e9', 'negative_prompt': 'fog', 'steps': 12, 'seed': 5,
    }, None),
    ('novelai', [('tEXt', 'Title', 'AI generated image'), ('tEXt', 'Description', '1girl, harbour'),
                 ('tEXt', 'Software', 'NovelAI'), ('tEXt', 'Source', 'NovelAI Diffusion V3 7BCCAA2C'),
                 ('tEXt', 'Comment', json.dumps(NOVELAI_COMMENT))], {
        'generator': {'name': 'NovelAI'}, 'prompt': '1girl, harbour',
        'negative_prompt': 'lowres, bad hands', 'seed': 2210370521, 'steps': 28,
        'cfg_scale': 5.0, 'width': 832, 'height': 1216, 'sampler': 'k_euler_ancestral',
        'model': {'name': 'NovelAI Diffusion V3 7BCCAA2C'}, 'settings': {'noise': 0.2},
    }, None),
    ('fooocus', [('tEXt', 'parameters', json.dumps(FOOOCUS)), ('tEXt', 'fooocus_scheme', 'fooocus')], {
        'generator': {'name': 'Fooocus', 'version': 'Fooocus v2.3.1'}, 'prompt': 'a windmill',
        'seed': 4113957364447146577, 'steps': 30, 'cfg_scale': 4, 'width': 1152, 'height': 896,
        'model': {'name': 'example-xl-v8', 'hash': 'aeb7e9e689'},
        'models': [{'role': 'lora', 'name': 'offset-example.safetensors', 'weight': 0.1}],
    }, None),
    ('swarmui', [('tEXt', 'parameters', json.dumps(SWARM))], {
        'generator': {'name': 'SwarmUI', 'version': '0.9.2.1'}, 'prompt': 'a bridge',
        'negative_prompt': 'rain', 'seed': 77, 'cfg_scale': 6,
        'models': [{'role': 'lora', 'name': 'ink', 'weight': 0.5},
                   {'role': 'lora', 'name': 'line', 'weight': 1}],
    }, None),
    ('easy-diffusion', [('tEXt', 'prompt', 'a garden'), ('tEXt', 'seed', '99'),
                        ('tEXt', 'num_inference_steps', '25'), ('tEXt', 'guidance_scale', '7.5'),
                        ('tEXt', 'use_stable_diffusion_model', 'example-1.5'),
                        ('tEXt', 'width', '512'), ('tEXt', 'height', '512')], {
        'generator': {'name': 'Easy Diffusion'}, 'prompt': 'a garden', 'seed': 99, 'steps': 25,
        'model': {'name': 'example-1.5'},
    }, None),
    ('latin-1-parameters', [('tEXt', 'parameters', 'caf\xe9 sc\xe8ne\nSteps: 5, Seed: 1')], {
        'prompt': 'caf\u00e9 sc\u00e8ne', 'steps': 5,
    }, None),
    # Look-alikes: keys that generators use, without a generator's shape.
    ('comment-only', [('tEXt', 'Comment', '{"uc": "not a generator"}')], None, None),
    ('software-only', [('tEXt', 'Software', 'NovelAI')], None, None),
    ('parameters-prose', [('tEXt', 'parameters', 'exposure 1/60, f/8')], None, None),
    ('prompt-prose', [('tEXt', 'prompt', 'write a caption')], None, None),
    ('parameters-json-other', [('tEXt', 'parameters', '{"exposure": 0.5, "prompt": "x"}')],
     None, None),
    ('user-comment-prose', [('iTXt', 'XML:com.adobe.xmp', xmp_user_comment('{taken at dusk}')),
                            ('eXIf', '', exif_user_comment('taken at dusk'))],
     None, None),
    ('user-comment-json-no-prompt', [('iTXt', 'XML:com.adobe.xmp', xmp_user_comment(
        json.dumps({"c": 5, "steps": 8})))], None, None),
    ('exif-user-comment-prose', [('eXIf', '', exif_user_comment('a holiday, Steps: 3'))],
     None, None),
    # Hostile texts: a warning, the raw text kept, no forged field.
    ('deep-nesting', [('tEXt', 'prompt', deep(100000))], None, 'nested too deep'),
    ('million-nodes', [('zTXt', 'prompt', many_nodes(1000000))], None, 'too large'),
    ('hundred-thousand-nodes', [('zTXt', 'prompt', many_nodes(100000))], None, 'too many values'),
    ('not-json', [('tEXt', 'prompt', '{"3": {"class_type": "KSampler", ')], None, 'not JSON'),
    ('bad-utf8', [('iTXt', 'invokeai_metadata', b'{"positive_prompt": "\xff\xfe"}')], None,
     'invalid UTF-8'),
    ('wrong-types', [('tEXt', 'prompt', json.dumps({"3": {"class_type": "KSampler", "inputs": {
        "seed": "many", "steps": [1, 2], "cfg": {"a": 1}, "sampler_name": 5,
        "positive": "no link", "negative": ["99", 0], "model": [4, 0], "latent_image": None}}}))],
     {'seed': ABSENT, 'cfg_scale': ABSENT,
      'samplers': [{'node': '3', 'traced': False, 'prompts': [], 'seed': ABSENT}]},
     'seed is no number'),
    ('huge-number', [('tEXt', 'parameters', 'x\nSteps: 1' + '0' * 400 + ', Seed: 1e999999')],
     {'prompt': 'x', 'steps': ABSENT, 'seed': ABSENT}, 'Steps of 401 digits left out'),
    ('tiny-numbers', [('tEXt', 'parameters', 'x\nSteps: 0e5, CFG scale: 1e-999999, Seed: -0.0')],
     {'steps': 0.0, 'cfg_scale': ABSENT, 'seed': -0.0}, 'CFG scale out of range'),
    ('xmp-source-type', [('tEXt', 'parameters', 'a dune\nSteps: 9'), ('iTXt', 'XML:com.adobe.xmp', XMP)],
     {'prompt': 'a dune'}, None),
    ('falling-ids', [('zTXt', 'prompt', reverse_ids(20000))],
     {'seed': ABSENT, 'samplers': [{'node': '1', 'traced': False, 'prompts': [], 'seed': 3}]},
     None),
    ('many-loras', [('tEXt', 'parameters', json.dumps({'sui_image_params': {
        'prompt': 'p', 'loras': ['l%d' % i for i in range(60000)],
        'loraweights': ['1'] * 60000}}))],
     {'prompt': 'p', 'models': [{'role': 'lora', 'name': 'l%d' % i, 'weight': 1}
                                for i in range(24)]}, 'models past 24 left out'),
    ('two-text-encoder', [('tEXt', 'prompt', json.dumps({
        "1": {"class_type": "CLIPTextEncodeFlux", "inputs": {"clip_l": "a kite", "t5xxl": "a red kite", "guidance": 3.5, "clip": ["2", 0]}},
        "2": {"class_type": "DualCLIPLoader", "inputs": {}},
        "3": {"class_type": "UNETLoader", "inputs": {"unet_name": "u"}},
        "4": {"class_type": "KSampler", "inputs": {"seed": 1, "steps": 4, "cfg": 1, "sampler_name": "euler",
              "scheduler": "simple", "denoise": 1, "model": ["3", 0], "positive": ["1", 0],
              "negative": ["1", 0], "latent_image": ["5", 0]}},
        "5": {"class_type": "EmptySD3LatentImage", "inputs": {"width": 1024, "height": 768, "batch_size": 1}}}))],
     {'prompt': 'a red kite', 'model': {'name': 'u'}, 'height': 768}, None),
    ('not-a-graph', [('tEXt', 'prompt', '{"a": 1, "b": [2]}')], None, 'no node graph'),
    ('user-comment-not-json', [('iTXt', 'XML:com.adobe.xmp', xmp_user_comment(
        '{"c": "a kite", "steps": 8,'))], None, 'XML:com.adobe.xmp: not JSON'),
    ('user-comment-deep', [('iTXt', 'XML:com.adobe.xmp', xmp_user_comment(
        '{"c":"x","seed":' + deep(100) + '}'))], None, 'nested too deep'),
]


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    for name, texts, _, _ in CASES:
        with open(os.path.join(folder, name + '.png'), 'wb') as f:
            f.write(png(texts))


if __name__ == '__main__':
    main()
