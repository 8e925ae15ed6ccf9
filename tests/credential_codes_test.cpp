// The status codes as the code has them, against their documentation: every code
// in the manual page's list and in docs/credentials.md, with its kind and meaning,
// and nothing listed there that the program does not have.
#include <cstdio>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "record/credential_codes.h"

namespace {

std::string read_file(const std::string &path) {
  std::string text;
  FILE *file = fopen(path.c_str(), "r");
  if (file == nullptr)
    return text;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, file)) > 0)
    text.append(buffer, got);
  fclose(file);
  return text;
}

// The kinds as scripts/credential-codes words them.
const char *kind_words(code_kind kind) {
  switch (kind) {
  case KIND_SUCCESS:
    return "success";
  case KIND_INFORMATIONAL:
    return "informational";
  case KIND_FAILURE:
    return "failure: the state is invalid";
  case KIND_MALFORMED:
    return "the state is malformed";
  case KIND_UNCHECKED:
    return "the state is unchecked at best";
  }
  return "";
}

std::string man_escaped(const std::string &text) {
  std::string escaped;
  for (char c : text)
    escaped += c == '-' ? std::string("\\-") : std::string(1, c);
  return escaped;
}

TEST(CredentialCodes, TheTableIsIndexedByTheCodes) {
  std::set<std::string> texts;
  for (size_t i = 0; i < CODE_COUNT; ++i) {
    EXPECT_EQ(CREDENTIAL_CODES[i].code, (credential_code)i) << CREDENTIAL_CODES[i].text;
    EXPECT_TRUE(texts.insert(CREDENTIAL_CODES[i].text).second)
        << CREDENTIAL_CODES[i].text;
  }
}

TEST(CredentialCodes, DocumentedAsTheCodeHasThem) {
  std::string page = read_file(SOURCE_DIR "/docs/tavelin.1");
  std::string note = read_file(SOURCE_DIR "/docs/credentials.md");
  ASSERT_FALSE(page.empty());
  ASSERT_FALSE(note.empty());
  std::set<std::string> known;
  for (const credential_code_info &info : CREDENTIAL_CODES) {
    known.insert(info.text);
    std::string entry = std::string(".TP\n.B ") + info.text + "\n(" +
                        kind_words(info.kind) + ") " + man_escaped(info.meaning) + ".\n";
    EXPECT_NE(page.find(entry), std::string::npos) << "tavelin.1 lacks:\n" << entry;
    std::string row = std::string("| `") + info.text + "` | " + kind_words(info.kind) +
                      " | " + info.meaning + " |\n";
    EXPECT_NE(note.find(row), std::string::npos) << "credentials.md lacks:\n" << row;
  }
  // Nothing in the page's list that the program does not have.
  size_t start = page.find("Every code, with its kind:\n");
  ASSERT_NE(start, std::string::npos);
  size_t end = page.find(".PP\n", start);
  size_t listed = 0;
  for (size_t at = page.find(".TP\n.B ", start); at < end;
       at = page.find(".TP\n.B ", at + 1)) {
    size_t name = at + 7;
    std::string code = page.substr(name, page.find('\n', name) - name);
    EXPECT_EQ(known.count(code), 1u) << "tavelin.1 lists an unknown code: " << code;
    ++listed;
  }
  EXPECT_EQ(listed, (size_t)CODE_COUNT);
}

} // namespace
