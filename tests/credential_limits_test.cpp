// Hostile manifest stores: CBOR and JUMBF made to exhaust time or memory (deep
// nesting, huge declared lengths and counts, indefinite lengths without an end,
// boxes that overrun what holds them) are refused within the limits, quickly,
// and a whole image carrying one still gets its complete record.
#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "credentials/credential_store.h"
#include "png_builder.h"
#include "record/image_record.h"
#include "run_process.h"

namespace {

// The pointer looks into the string's own buffer, so the string must outlive the call that reads
// it and stay unmodified meanwhile.
const auto *bytes_of(const std::string &s) {
  return reinterpret_cast<const uint8_t *>(s.data());
}

// Only acceptance counts here: the opened item is dropped, and the whole string is handed over as
// one CBOR input.
bool loads(const std::string &cbor) {
  cbor_item item;
  return cbor_open(bytes_of(cbor), cbor.size(), &item);
}

std::string repeated(const std::string &piece, size_t count) {
  std::string s;
  for (size_t i = 0; i < count; ++i)
    s += piece;
  return s;
}

TEST(CborLimits, NestingIsRefusedBeyondTheLimitAndTakenWithinIt) {
  // 0x81 opens an array of exactly one item, so n copies followed by the integer 1 are a
  // well-formed document n arrays deep. Nothing but the depth can be the reason for a refusal.
  EXPECT_TRUE(loads(repeated("\x81", MAX_CBOR_NESTING - 1) + "\x01"));
  EXPECT_FALSE(loads(repeated("\x81", MAX_CBOR_NESTING + 1) + "\x01"));
  // The same depth check by other routes: 0x9f opens an indefinite array that a matching 0xff
  // closes, and 0xa1 0x01 is a one-pair map whose value is the next map.
  EXPECT_FALSE(loads(repeated("\x9f", 100000) + "\x01" + repeated("\xff", 100000)));
  EXPECT_FALSE(loads(repeated("\xa1\x01", 5000) + "\x01"));
}

TEST(CborLimits, DeclaredLengthsBeyondTheDataAreRefusedBeforeAnyAllocation) {
  struct hostile {
    const char *what;
    std::string cbor;
  };
  // The explicit sizes matter: built from a bare literal, a string would end at its first zero
  // byte. In the third case 0x99 0x03 0xe8 declares 0x03e8 = 1000 items and only three follow.
  const hostile cases[] = {
      {"array of 2^64-1 items",
       std::string("\x9b\xff\xff\xff\xff\xff\xff\xff\xff\x01", 10)},
      {"map of 2^32-1 pairs", std::string("\xba\xff\xff\xff\xff\x01\x01", 7)},
      {"array of 1000 items, 3 given", std::string("\x99\x03\xe8\x01\x02\x03", 6)},
      {"byte string of 2^63 bytes",
       std::string("\x5b\x80\x00\x00\x00\x00\x00\x00\x00\x41", 10)},
      {"text of 2^32-1 bytes", std::string("\x7a\xff\xff\xff\xff"
                                           "abc",
                                           8)},
      {"indefinite array never ended", std::string("\x9f\x01\x02\x03", 4)},
      {"break outside a container", std::string("\xff", 1)},
      {"tag with no item", std::string("\xd8\x20", 2)},
  };
  for (const hostile &h : cases) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(loads(h.cbor)) << h.what;
    // Time stands in for work done: a decoder that walked the declared count instead of comparing
    // it with the bytes left would overrun this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100))
        << h.what;
  }
}

TEST(CborLimits, ItemCountIsBounded) {
  // An array of 2 * MAX_CBOR_ITEMS small integers: every count is honest, the total
  // is not.
  std::string many = std::string("\x9a", 1) + std::string("\x00\x02\x00\x00", 4) +
                     repeated(std::string("\x01", 1), 2 * 65536);
  // The count is a literal because it is also spelled out in the array head (0x00020000 = 131072).
  // If the limit is ever raised to that or beyond, the test stops here instead of expecting a
  // refusal that is no longer due.
  ASSERT_GT(2 * 65536u, MAX_CBOR_ITEMS);
  EXPECT_FALSE(loads(many));
  std::string fine =
      std::string("\x99\x03\xe8", 3) + repeated(std::string("\x01", 1), 1000);
  // The control: a 16-bit count of 1000 with all 1000 items present must still pass.
  EXPECT_TRUE(loads(fine));
}

// The length field counts its own 8 header bytes, so an empty payload gives a length of 8.
std::string box(const std::string &type, const std::string &payload) {
  return be32((uint32_t)(8 + payload.size())) + type + payload;
}

// The description box must come first. It holds a 16-byte type (the four-letter prefix plus a
// fixed 12-byte tail), the toggle byte 0x03 that announces a label, and the label with its closing
// NUL.
std::string superbox(const std::string &type_prefix, const std::string &label,
                     const std::string &contents) {
  std::string uuid =
      type_prefix + std::string("\x00\x11\x00\x10\x80\x00\x00\xaa\x00\x38\x9b\x71", 12);
  return box("jumb",
             box("jumd", uuid + "\x03" + label + std::string(1, '\0')) + contents);
}

bool decodes(const std::string &store, std::string *error) {
  // Zeroed memory lets the error be tested for null afterwards, whether or not decoding set one.
  auto *record = static_cast<credential_record *>(calloc(1, sizeof(credential_record)));
  auto *view = new manifest_view{};
  bool decoded = decode_manifest_store(bytes_of(store), store.size(), record, view);
  *error = record->error != nullptr ? record->error : "";
  // The error text has been copied into the caller's string by now, so it stays usable after the
  // record is gone.
  release_credential_record(&record);
  delete view;
  return decoded;
}

// The smallest nesting these tests use: store, then manifest, then claim, then the CBOR box. With
// 0xa0, an empty map, it decodes, which makes it the base for the damaged variants.
std::string claim_store(const std::string &claim_cbor) {
  return superbox("c2pa", "c2pa",
                  superbox("c2ma", "urn:uuid:x",
                           superbox("c2cl", "c2pa.claim", box("cbor", claim_cbor))));
}

TEST(JumbfLimits, BoxesThatOverrunDeepenOrMultiplyAreRefused) {
  std::string error;
  // Without this passing case, the refusals below could come from a mistake in the builders.
  ASSERT_TRUE(decodes(claim_store("\xa0"), &error)) << error;

  std::string deep = box("cbor", "\xa0");
  // Each turn wraps the previous box once more, and the store and manifest boxes add two further
  // levels.
  for (int i = 0; i < MAX_JUMBF_DEPTH + 2; ++i)
    deep = superbox("c2cl", "c2pa.claim", deep);
  EXPECT_FALSE(decodes(superbox("c2pa", "c2pa", superbox("c2ma", "m", deep)), &error));

  std::string overrun = claim_store("\xa0");
  // Only the outermost length changes, to one byte more than the store really has.
  overrun.replace(0, 4, be32((uint32_t)overrun.size() + 1));
  EXPECT_FALSE(decodes(overrun, &error));

  // A 64-bit length beyond the store; an honest one, taken for the store box and
  // refused inside it; a length "to the end"; and one smaller than its header.
  std::string huge = std::string("\x00\x00\x00\x01", 4) + "jumb" +
                     std::string("\x7f\xff\xff\xff\xff\xff\xff\xff", 8);
  EXPECT_FALSE(decodes(huge + claim_store("\xa0"), &error));
  // A length field of 1 means that a 64-bit length follows the type. That adds 8 header bytes, so
  // the new length is the old size plus 8: a 20-byte box becomes one of 28.
  auto extended = [](const std::string &box) {
    return std::string("\x00\x00\x00\x01", 4) + box.substr(4, 4) + be32(0) +
           be32((uint32_t)box.size() + 8) + box.substr(8);
  };
  EXPECT_TRUE(decodes(extended(claim_store("\xa0")), &error)) << error;
  std::string manifest =
      superbox("c2ma", "urn:uuid:x", superbox("c2cl", "c2pa.claim", box("cbor", "\xa0")));
  EXPECT_FALSE(decodes(superbox("c2pa", "c2pa", extended(manifest)), &error));
  std::string to_the_end = claim_store("\xa0");
  to_the_end.replace(0, 4, be32(0));
  EXPECT_FALSE(decodes(to_the_end, &error));
  // A length of 4 cannot even cover the 8-byte header; a reader that advanced by it would land
  // inside the same header.
  EXPECT_FALSE(decodes(std::string("\x00\x00\x00\x04", 4) + "jumb", &error));

  // The empty boxes are siblings, each valid by itself, so it is their number and not their depth
  // that goes past a limit.
  std::string crowd = repeated(box("free", ""), MAX_JUMBF_BOXES + 1);
  EXPECT_FALSE(decodes(superbox("c2pa", "c2pa", superbox("c2ma", "m", crowd)), &error));

  // A label with no end inside its description box.
  std::string unended =
      box("jumb",
          box("jumd",
              std::string("c2pa") +
                  std::string("\x00\x11\x00\x10\x80\x00\x00\xaa\x00\x38\x9b\x71", 12) +
                  "\x03" + "c2pa"));
  EXPECT_FALSE(decodes(unended, &error));
}

TEST(JumbfLimits, AClaimOfHostileCborIsMalformedNotRead) {
  std::string error;
  EXPECT_FALSE(decodes(
      claim_store(std::string("\x9b\xff\xff\xff\xff\xff\xff\xff\xff", 9)), &error));
  EXPECT_EQ(error, "the claim is no CBOR map");
  // A one-item array nested 1000 deep is well-formed CBOR, so this refusal must come from the
  // nesting limit; its message is left unchecked.
  EXPECT_FALSE(decodes(claim_store(repeated("\x81", 1000) + "\x01"), &error));
}

// The claim's texts are kept whole as far as the record keeps them: a NUL inside
// one is shown as U+FFFD instead of ending it, and a text cut at the length limit
// is cut before a UTF-8 sequence, never inside it.
TEST(JumbfLimits, ClaimTextsKeepWhatFollowsANulAndAreNeverCutInACharacter) {
  struct title_case {
    const char *what;
    std::string stored, kept;
  };
  // The limit falls between the two bytes of the character 0xc3 0xa9: MAX_CREDENTIAL_TEXT_LENGTH -
  // 1 letters leave room for one byte more, so the whole character goes and only the letters are
  // kept.
  std::string long_title = std::string(MAX_CREDENTIAL_TEXT_LENGTH - 1, 'a') + "\xc3\xa9z";
  const title_case cases[] = {
      {"a NUL inside", std::string("a\0b", 3),
       "a\xef\xbf\xbd"
       "b"},
      {"a character across the limit", long_title,
       std::string(MAX_CREDENTIAL_TEXT_LENGTH - 1, 'a')},
  };
  for (const title_case &c : cases) {
    // CBOR puts a text length below 24 into the head byte itself, so the 3-byte title gets 0x63.
    // Longer ones get 0x79 and a big-endian 16-bit length, which limits this builder to 65535
    // bytes.
    std::string text_head = c.stored.size() < 24
                                ? std::string(1, (char)(0x60 + c.stored.size()))
                                : std::string("\x79", 1) + (char)(c.stored.size() >> 8) +
                                      (char)(c.stored.size() & 0xff);
    // 0xa1 opens a map of one pair, and 0x68 announces the 8 bytes of the key.
    std::string claim = std::string("\xa1\x68", 2) + "dc:title" + text_head + c.stored;
    std::string store = claim_store(claim);
    // The helper decodes() releases the record before returning, so the record is handled directly
    // here to read its title first.
    auto *record = static_cast<credential_record *>(calloc(1, sizeof(credential_record)));
    auto *view = new manifest_view{};
    ASSERT_TRUE(decode_manifest_store(bytes_of(store), store.size(), record, view))
        << c.what;
    ASSERT_NE(record->title, nullptr) << c.what;
    EXPECT_EQ(std::string(record->title), c.kept) << c.what;
    release_credential_record(&record);
    delete view;
  }
}

TEST(JumbfLimits, AnImageWithAHostileStoreGetsItsCompleteRecord) {
  // 20000 indefinite arrays are opened and none is closed, so the input is both too deep and
  // unfinished.
  std::string deep = repeated("\x9f", 20000);
  std::string png = png_with(png_chunk("caBX", claim_store(deep)), "");
  process_request request;
  request.argv = {"tavelin", "--json"};
  request.input = png;
  // A decoder that hung on the store would run into this timeout instead of stalling the suite.
  request.timeout_seconds = 10;
  process_result run = run_process(request);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\"complete\":true"), std::string::npos) << run.out;
  // The damage is reported as the credentials' state, while the exit status stays 0 and the record
  // stays complete.
  EXPECT_NE(run.out.find("\"state\":\"malformed\""), std::string::npos) << run.out;
}

} // namespace
