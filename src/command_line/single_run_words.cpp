#include "single_run_words.h"

#include <cinttypes>
#include <cstdio>

#include "../platform/program_identity.h"

namespace {

// The option that sets format, or null for plain text, which no option sets.
const char *format_word(output_format format) {
  switch (format) {
  case OUTPUT_TEXT:
    return nullptr;
  case OUTPUT_SOIF:
    return "--soif";
  case OUTPUT_HTML:
    return "--html";
  case OUTPUT_XRDF:
    return "--xrdf";
  case OUTPUT_JSON:
    return "--json";
  case OUTPUT_DETAILS:
    return "--details";
  }
  return nullptr;
}

void add(single_run_words *words, const char *word) {
  words->words[words->count++] = word;
}

} // namespace

void words_for_single_run(const report_request &report, single_run_words *words) {
  words->count = 0;
  // The program's name, for its messages; a name that picks a format by itself
  // is given the format's option too, which picks the same one.
  add(words, program_name);
  if (const char *format = format_word(report.format))
    add(words, format);
  if (report.quiet)
    add(words, "--quiet");
  if (report.all)
    add(words, "--all");
  if (report.uri != nullptr) {
    add(words, "--uri");
    add(words, report.uri);
  }
  add(words, "--text-limit");
  if (report.text_limit == NO_TEXT_LIMIT)
    add(words, "none");
  else {
    snprintf(words->text_limit, sizeof words->text_limit, "%" PRIu64, report.text_limit);
    add(words, words->text_limit);
  }
  if (report.cut_texts)
    add(words, "--cut-texts");
  if (report.trust_anchors != nullptr) {
    add(words, "--trust-anchors");
    add(words, report.trust_anchors);
  }
  add(words, "--no-hints");
  add(words, "--stdin-name");
}
