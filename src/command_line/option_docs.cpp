// Writes the parts of the documents that list the options, from the option table:
//   option_docs man         the option list of the manual's OPTIONS section
//   option_docs completion  the option data of the bash completion
//   option_docs readme      the README's option table (Markdown)
// Each part starts and ends with a marker line of its own (a comment in its
// language), so that scripts/option-docs can put it in place of the last one and
// the option list tests can find it. Not installed: a tool of the source tree.
#include <cstdio>
#include <cstring>

#include "option_table.h"

// The manual and the README list the options in the table's order, but with the
// options that end the command line (--help, --version) last.
static size_t documented_count(bool final) {
  size_t count = 0;
  for (size_t i = 0; i < COMMAND_OPTION_COUNT; ++i)
    if (((COMMAND_OPTIONS[i].flags & OPTION_FINAL) != 0) == final)
      ++count;
  return count;
}

static const command_option &documented_option(size_t index) {
  bool final = index >= documented_count(false);
  if (final)
    index -= documented_count(false);
  for (size_t i = 0; i < COMMAND_OPTION_COUNT; ++i)
    if (((COMMAND_OPTIONS[i].flags & OPTION_FINAL) != 0) == final && index-- == 0)
      return COMMAND_OPTIONS[i];
  return COMMAND_OPTIONS[0]; // not reached: index < COMMAND_OPTION_COUNT
}

// --- The manual -------------------------------------------------------------------

constexpr char MAN_BEGIN[] =
    ".\\\" The option list: written from the option table by scripts/option-docs.";
constexpr char MAN_END[] = ".\\\" End of the option list written from the option table.";

// A name as roff prints it literally: every '-' a minus sign, not a hyphen.
static void write_roff_literal(const char *text) {
  for (; *text != '\0'; ++text) {
    if (*text == '-')
      fputs("\\-", stdout);
    else if (*text == '\\')
      fputs("\\e", stdout);
    else
      putchar(*text);
  }
}

// Roff source lines are kept within this width where a blank allows it.
constexpr size_t ROFF_LINE_WIDTH = 80;

// One sentence of roff text, as it is built.
struct roff_sentence {
  char text[2048];
  size_t length;
  bool too_long;
};

static void append(roff_sentence *sentence, const char *text) {
  size_t length = strlen(text);
  if (sentence->length + length >= sizeof sentence->text) {
    sentence->too_long = true;
    return;
  }
  memcpy(sentence->text + sentence->length, text, length + 1);
  sentence->length += length;
}

// Writes the sentence on lines within ROFF_LINE_WIDTH where it can: broken at a
// blank, never after a '.', where roff would see the end of a sentence; a line
// that would start with a control character starts with \& instead.
static void write_roff_lines(const roff_sentence &sentence) {
  const char *line = sentence.text;
  while (*line != '\0') {
    size_t length = strlen(line);
    size_t end = length;
    if (length > ROFF_LINE_WIDTH) {
      size_t fit = 0, beyond = 0;
      for (size_t i = 1; i < length && beyond == 0; ++i)
        if (line[i] == ' ' && line[i - 1] != '.') {
          if (i <= ROFF_LINE_WIDTH)
            fit = i;
          else
            beyond = i;
        }
      end = fit != 0 ? fit : beyond != 0 ? beyond : length;
    }
    if (line[0] == '.' || line[0] == '\'')
      fputs("\\&", stdout);
    fwrite(line, 1, end, stdout);
    putchar('\n');
    line += end < length ? end + 1 : end;
  }
}

// The long help of option as roff text: `literal` in bold, *placeholder* in italic,
// each with its '-' a minus sign; each sentence on lines of its own. False, with
// the message written, when a span is left open at the end of a sentence.
static bool write_roff_paragraph(const command_option &option) {
  roff_sentence sentence{};
  char font = 'R'; // 'B' inside `...`, 'I' inside *...*
  const char *c = option.long_help;
  for (; *c != '\0' && !sentence.too_long; ++c) {
    char span = *c == '`' ? 'B' : *c == '*' ? 'I' : '\0';
    if (span != '\0') {
      if (font != 'R' && font != span)
        break; // a span inside the other kind
      font = font == span ? 'R' : span;
      append(&sentence, font == 'B' ? "\\fB" : font == 'I' ? "\\fI" : "\\fR");
    } else if (*c == '\n') {
      if (font != 'R')
        break;
      write_roff_lines(sentence);
      sentence = roff_sentence{};
    } else if (*c == '\\') {
      append(&sentence, "\\e");
    } else if (*c == '-' && font != 'R') {
      append(&sentence, "\\-");
    } else {
      const char letter[] = {*c, '\0'};
      append(&sentence, letter);
    }
  }
  if (*c != '\0' || sentence.length != 0 || sentence.too_long) {
    fprintf(stderr,
            "option_docs: the long help of --%s leaves a `...` or *...* span open, "
            "has a sentence too long, or does not end with a newline\n",
            option.name);
    return false;
  }
  return true;
}

static bool write_man() {
  puts(MAN_BEGIN);
  for (size_t i = 0; i < COMMAND_OPTION_COUNT; ++i) {
    const command_option &option = documented_option(i);
    puts(".TP");
    fputs(option.argument.name != nullptr ? ".BI \\-\\-" : ".B \\-\\-", stdout);
    write_roff_literal(option.name);
    if (option.argument.name != nullptr)
      printf(" \" %s\"", option.argument.name);
    putchar('\n');
    if (!write_roff_paragraph(option))
      return false;
  }
  puts(MAN_END);
  return true;
}

// --- The bash completion ------------------------------------------------------------

constexpr char COMPLETION_BEGIN[] =
    "# --- Written from the option table by scripts/option-docs; edit the table.";
constexpr char COMPLETION_END[] = "# --- End of the part written from the option table.";

// The word list is wrapped within this width.
constexpr size_t SCRIPT_LINE_WIDTH = 80;

// What _tavelin_option sets value to for each kind of word.
static const char *completion_value(option_value value) {
  switch (value) {
  case VALUE_NONE:
    return "none";
  case VALUE_TEXT:
    return "text";
  case VALUE_PATH:
    return "path";
  case VALUE_CHOICE:
    return "choice";
  }
  return "text";
}

static bool write_completion() {
  puts(COMPLETION_BEGIN);
  puts("# Every option, as --help lists them.");
  fputs("_tavelin_options='", stdout);
  size_t column = strlen("_tavelin_options='");
  for (size_t i = 0; i < COMMAND_OPTION_COUNT; ++i) {
    const char *name = COMMAND_OPTIONS[i].name;
    size_t width = 2 + strlen(name);
    if (i > 0) {
      bool wrap = column + 1 + width > SCRIPT_LINE_WIDTH;
      fputs(wrap ? "\n  " : " ", stdout);
      column = wrap ? 2 : column + 1;
    }
    printf("--%s", name);
    column += width;
  }
  puts("'");
  puts("");
  puts(
      "# Sets value, choices, corpus and final for the option word $1, written with one\n"
      "# dash or two; fails when $1 names no option. value: what the next word is,\n"
      "# none (the option takes none), text, path, or choice (one of the words of\n"
      "# choices); corpus=1: every file word is an image; final=1: no word after it\n"
      "# is read.\n"
      "_tavelin_option() {\n"
      "  # shellcheck disable=SC2034 # the caller's locals, read by _tavelin\n"
      "  value=none choices='' corpus=0 final=0\n"
      "  case $1 in");
  for (size_t i = 0; i < COMMAND_OPTION_COUNT; ++i) {
    const command_option &option = COMMAND_OPTIONS[i];
    printf("  --%s | -%s", option.name, option.name);
    if (option.short_name != nullptr)
      printf(" | -%s", option.short_name);
    putchar(')');
    if (option.argument.value != VALUE_NONE)
      printf(" value=%s", completion_value(option.argument.value));
    if (option.argument.choices != nullptr)
      printf(" choices='%s'", option.argument.choices);
    if (option.flags & OPTION_CORPUS)
      fputs(" corpus=1", stdout);
    if (option.flags & OPTION_FINAL)
      fputs(" final=1", stdout);
    puts(" ;;");
  }
  puts("  *) return 1 ;;\n"
       "  esac\n"
       "}");
  puts(COMPLETION_END);
  return true;
}

// --- The README ---------------------------------------------------------------------

constexpr char README_BEGIN[] = "<!-- option table: written by scripts/option-docs -->";
constexpr char README_END[] = "<!-- end of option table -->";

// text in a Markdown table cell, shown as it is written.
static void write_markdown_text(const char *text) {
  for (; *text != '\0'; ++text) {
    if (strchr("\\`*_[]|", *text) != nullptr)
      putchar('\\');
    if (*text == '<')
      fputs("&lt;", stdout);
    else
      putchar(*text);
  }
}

// "`--name ARG`", and ", `-n ARG`" for a short name.
static void write_markdown_names(const command_option &option) {
  const char *argument = option.argument.name;
  printf("`--%s%s%s`", option.name, argument != nullptr ? " " : "",
         argument != nullptr ? argument : "");
  if (option.short_name != nullptr)
    printf(", `-%s%s%s`", option.short_name, argument != nullptr ? " " : "",
           argument != nullptr ? argument : "");
}

static bool write_readme() {
  puts(README_BEGIN);
  puts("");
  puts("| option | what it does |");
  puts("|---|---|");
  for (size_t i = 0; i < COMMAND_OPTION_COUNT; ++i) {
    const command_option &option = documented_option(i);
    fputs("| ", stdout);
    write_markdown_names(option);
    fputs(" | ", stdout);
    write_markdown_text(option.help);
    puts(" |");
  }
  puts("");
  puts(README_END);
  return true;
}

int main(int argc, char **argv) {
  struct part {
    const char *name;
    bool (*write)();
  };
  const part parts[] = {
      {"man", write_man}, {"completion", write_completion}, {"readme", write_readme}};
  if (argc == 2)
    for (const part &part : parts)
      if (strcmp(argv[1], part.name) == 0) {
        bool written = part.write();
        return written && fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
      }
  fputs("usage: option_docs man|completion|readme\n", stderr);
  return 2;
}
