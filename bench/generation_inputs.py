#!/usr/bin/env python3
"""Writes the generator images of the bench: COUNT images with a node graph of
realistic size (two sampler passes, a chain of LoRA loaders, area conditioning, a
control net and an upscale, about 40 nodes, with the editor's workflow beside it),
COUNT with a parameters text with LoRAs and hires settings, and the same images
with their generator keys renamed, so that the same bytes are read and written
without being decoded.

Usage: generation_inputs.py DIR COUNT"""
import copy
import json
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests'))
from generation_fixtures import A1111_TEXT, TWO_PASS_GRAPH, link, png  # noqa: E402

WORDS = ('harbour dusk lantern mist granite meadow orchard copper tide ember willow '
         'cobalt pier quartz heron fjord').split()


def sentence(rng, words):
    return ', '.join(' '.join(rng.choice(WORDS) for _ in range(3)) for _ in range(words))


def graph(rng):
    g = copy.deepcopy(TWO_PASS_GRAPH)
    model = link(10)
    for i in range(6):  # a chain of LoRA loaders
        node = str(100 + i)
        g[node] = {"class_type": "LoraLoader", "inputs": {
            "lora_name": "style-%d.safetensors" % i, "strength_model": round(rng.random(), 2),
            "strength_clip": 1.0, "model": model, "clip": link(10, 1)}}
        model = link(node)
    for sampler in ("3", "15"):
        g[sampler]["inputs"]["model"] = model
        g[sampler]["inputs"]["seed"] = rng.randrange(2 ** 48)
    g["6"]["inputs"]["text"] = sentence(rng, 40)
    g["11"]["inputs"]["text"] = sentence(rng, 12)
    g["7"]["inputs"]["text"] = sentence(rng, 20)
    g["20"] = {"class_type": "ControlNetLoader", "inputs": {"control_net_name": "depth.safetensors"}}
    g["21"] = {"class_type": "LoadImage", "inputs": {"image": "depth.png", "upload": "image"}}
    g["22"] = {"class_type": "ControlNetApplyAdvanced", "inputs": {
        "positive": link(13), "negative": link(7), "control_net": link(20), "image": link(21),
        "strength": 0.6, "start_percent": 0, "end_percent": 0.8}}
    g["15"]["inputs"]["positive"] = link(22, 0)
    g["15"]["inputs"]["negative"] = link(22, 1)
    g["23"] = {"class_type": "UpscaleModelLoader", "inputs": {"model_name": "4x-upscale.pth"}}
    g["24"] = {"class_type": "ImageUpscaleWithModel", "inputs": {"upscale_model": link(23),
                                                                 "image": link(8)}}
    for i in range(12):  # nodes of other kinds: previews, notes, primitives
        g[str(200 + i)] = {"class_type": "PreviewImage", "inputs": {"images": link(24)},
                           "_meta": {"title": "Preview %d" % i}}
    return g


def workflow(g, rng):
    nodes = []
    for i, (node, value) in enumerate(g.items()):
        nodes.append({"id": int(node), "type": value["class_type"],
                      "pos": [rng.randrange(2000), rng.randrange(2000)], "size": [315, 262],
                      "flags": {}, "order": i, "mode": 0,
                      "inputs": [{"name": k, "type": "X", "link": i} for k in value["inputs"]],
                      "outputs": [{"name": "OUT", "type": "X", "links": [i + 1], "slot_index": 0}],
                      "properties": {"Node name for S&R": value["class_type"]},
                      "widgets_values": [v for v in value["inputs"].values()
                                         if not isinstance(v, list)]})
    return json.dumps({"last_node_id": 300, "last_link_id": 400, "nodes": nodes,
                       "links": [[i, i, 0, i + 1, 0, "X"] for i in range(60)], "groups": [],
                       "config": {}, "extra": {"ds": {"scale": 1, "offset": [0, 0]}},
                       "version": 0.4})


def main():
    folder, count = sys.argv[1], int(sys.argv[2])
    rng = random.Random(7)
    for kind in ('graph', 'graph-undecoded', 'text', 'text-undecoded'):
        os.makedirs(os.path.join(folder, kind), exist_ok=True)
    for i in range(count):
        g = graph(rng)
        prompt, flow = json.dumps(g), workflow(g, rng)
        for kind, key in (('graph', 'prompt'), ('graph-undecoded', 'prompX')):
            with open(os.path.join(folder, kind, 'image-%04d.png' % i), 'wb') as f:
                f.write(png([('tEXt', key, prompt), ('tEXt', 'workflow', flow)], 64, 64))
        text = sentence(rng, 30) + ' ' + A1111_TEXT
        for kind, key in (('text', 'parameters'), ('text-undecoded', 'parameterX')):
            with open(os.path.join(folder, kind, 'image-%04d.png' % i), 'wb') as f:
                f.write(png([('tEXt', key, text)], 64, 64))


main()
