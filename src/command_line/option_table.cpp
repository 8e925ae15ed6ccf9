/*
 * Holds the options the program accepts and finds one by name. Each entry ties a name to the word
 * it takes, its flags, the function that carries it out and its help texts, so the option loop
 * needs no case of its own for an option. The loop in options.cpp calls find_command_option with
 * the name stripped of its dashes, reads argument.name to decide whether to take the next word,
 * calls effect and then tests the flags. The loop and the effects use these fields without
 * checking them, so functions evaluated by the compiler check the entries and compare their names,
 * and a table that breaks a rule does not build.
 */
#include "option_table.h"

#include <cstring>

#include "option_effects.h"

// The word an option takes, by what it is.
static constexpr option_argument text_argument(const char *name) {
  // The non-null name is what makes the option loop take the next word as the value. There is no
  // list of choices, so judging the word is left to the effect: set_text_limit and set_jobs parse
  // it and may refuse it, while set_uri takes it as it stands.
  return {name, VALUE_TEXT, nullptr};
}
// Differs from text_argument only in its kind. Neither the lookup nor the option loop opens the
// path or looks whether it exists, and set_files_from, set_messages_to, set_trust_anchors and
// add_walk_root just record it, so a wrong path is not noticed while the options are parsed.
static constexpr option_argument path_argument(const char *name) {
  return {name, VALUE_PATH, nullptr};
}
// choices is a single string of words with blanks between them, and their order matters:
// choice_index returns a word's position and set_status and set_progress switch on that number. In
// "records complete", records is 0 and complete is 1, so swapping or inserting words in an entry
// without changing the switch would give a mode another meaning, and no check here would notice.
static constexpr option_argument choice_argument(const char *name, const char *choices) {
  // VALUE_CHOICE and a non-null list go together; entry_is_whole refuses an entry that has one
  // without the other.
  return {name, VALUE_CHOICE, choices};
}

// The first eight are the summariser's original options, with the help lines it has
// always printed, in the same order; the options added since follow them. constexpr,
// so that the table is data the program starts with, never code run before main.
// Each entry: name, short name, argument, flags, effect (a function of
// option_effects.h, defined in options.cpp), the format that set_format sets, the
// help line, the manual's paragraph.
constexpr command_option COMMAND_OPTIONS[] = {
    {"all", nullptr, NO_ARGUMENT, 0, set_all, OUTPUT_TEXT,
     "output information about image size etc.",
     "Also report the image summary: the items `image-format`, `image-colors` (the bit "
     "depth), `image-width`, `image-height` and `image-type` (colour type and "
     "interlacing), before the text items.\n"
     "SOIF records always carry them.\n"},
    {"html", nullptr, NO_ARGUMENT, 0, set_format, OUTPUT_HTML,
     "format output in HTML format", "Write an HTML page.\n"},
    {"quiet", nullptr, NO_ARGUMENT, 0, set_quiet, OUTPUT_TEXT,
     "suppress output of banner",
     "Leave out the banner line of the plain-text report.\n"
     "No effect on the other formats.\n"},
    {"soif", nullptr, NO_ARGUMENT, 0, set_format, OUTPUT_SOIF,
     "format output in SOIF format",
     "Write a SOIF record; it always carries the image summary.\n"},
    {"uri", nullptr, text_argument("URI"), 0, set_uri, OUTPUT_TEXT,
     "set the URI for SOIF and XML/RDF formats",
     "Name the image by *URI* in SOIF records and XML/RDF documents, in place of "
     "*FILE*.\n"
     "The next word is taken as the URI whatever it is, even when it begins with a "
     "dash.\n"
     "The JSON record carries it as `uri` beside `name`, and the details view as a "
     "`URI` line under the name.\n"
     "No effect on plain text and HTML.\n"},
    {"xrdf", nullptr, NO_ARGUMENT, 0, set_format, OUTPUT_XRDF,
     "format output in XML/RDF format", "Write an XML/RDF document.\n"},
    {"help", nullptr, NO_ARGUMENT, OPTION_FINAL, want_help, OUTPUT_TEXT,
     "display this help and exit",
     "Write the version line and a summary of the options to standard error and exit "
     "with status 1.\n"
     "Words after it are not looked at.\n"},
    {"version", nullptr, NO_ARGUMENT, OPTION_FINAL, want_version, OUTPUT_TEXT,
     "output version information and exit",
     "Write the version line, with the libpng and zlib versions the program was built "
     "with, to standard error and exit with status 1.\n"
     "Words after it are not looked at.\n"},
    {"json", nullptr, NO_ARGUMENT, OPTION_EXTENSION, set_format, OUTPUT_JSON,
     "format output as JSON Lines, one line per image",
     "Write one JSON Lines record: one line, one JSON object, in UTF-8; see "
     "`JSON LINES`.\n"},
    {"details", nullptr, NO_ARGUMENT, OPTION_EXTENSION, set_format, OUTPUT_DETAILS,
     "list everything the image holds, grouped, for people",
     "List everything the image record holds, for a person to read: the header "
     "summary, every text item (`iTXt` too), the time, every EXIF tag, and the colour, "
     "HDR, animation, physical size and credentials fields and the warnings that the "
     "JSON record carries; see `Details`.\n"
     "The inputs, the corpus mode and the exit status are those of every format.\n"},
    {"text-limit", nullptr, text_argument("SIZE"), OPTION_EXTENSION, set_text_limit,
     OUTPUT_TEXT, "fail an image with over SIZE bytes of text (K, M, G)",
     "Let an image store at most *SIZE* bytes of text (a whole number of bytes, or "
     "with `K`, `M` or `G` for 2^10, 2^20, 2^30).\n"
     "The data of a text chunk, which is read whole, and the texts stored from all "
     "text chunks of the image count against it (in JSON, so do the memory libexif "
     "takes for the `eXIf` chunk and the properties stored from XMP packets; see "
     "`exif` and `xmp` below); an image that would need more fails with "
     "`libpng error:` *TYPE*`: more text than --text-limit allows (`*SIZE*` bytes)` "
     "and the read-error line, exit status 1.\n"
     "The limit also counts the texts as the report writes them: in JSON, where a "
     "control byte takes six bytes and a Latin-1 letter two, an image whose texts "
     "would take more than *SIZE* bytes of the record fails with `libpng error:` "
     "`more text than --text-limit allows once written (`*SIZE*` bytes)`, so that no "
     "record carries more than *SIZE* bytes of text.\n"
     "`--text-limit none` sets no limit.\n"
     "A single run has no limit by default; the corpus mode has one of 64 MiB "
     "(`64M`, as much text as Pillow lets one image hold), since a corpus is not to "
     "be trusted: a 510 KB zTXt chunk can inflate to 512 MiB, and every job may hold "
     "one.\n"
     "A `--text-limit` given, or `none`, replaces it.\n"
     "The data of the first `caBX` chunk, which the JSON record decodes, counts as "
     "text.\n"},
    {"cut-texts", nullptr, NO_ARGUMENT, OPTION_EXTENSION, set_cut_texts, OUTPUT_TEXT,
     "cut texts past --text-limit instead of failing",
     "Keep an image whose texts pass `--text-limit` (or the corpus mode's default) "
     "instead of failing it: the text that reaches the limit, as stored or as "
     "written, is cut there at a UTF-8 boundary (never inside a character) and its "
     "item has `cut` (true), with a `text_cut` warning; the texts after it are left "
     "out, each with a `limit_reached` warning (see `warning_details`), and the "
     "record is complete.\n"
     "A chunk past the limit is read no further than the limit and a compressed "
     "text is inflated no further, so a bomb costs no more than the limit.\n"
     "Without it nothing changes; texts within the limit are never cut.\n"
     "A `caBX` chunk larger than the limit still fails the image.\n"},
    {"trust-anchors", nullptr, path_argument("FILE"), OPTION_EXTENSION, set_trust_anchors,
     OUTPUT_TEXT, "trusted signers of content credentials (PEM)",
     "JSON only: the certificates in the PEM file *FILE* are the trust anchors of "
     "content credentials; a signer whose chain leads to one of them is "
     "`signingCredential.trusted`.\n"
     "Without it every signer is `signingCredential.untrusted`.\n"
     "A *FILE* that cannot be read, is empty or holds no PEM certificate is an error "
     "before any image is read: `tavelin: cannot read the trust anchors in `*FILE*`: "
     "`*REASON* or `tavelin: `*FILE*` holds no PEM certificate to trust`, and status "
     "1.\n"
     "See `CONTENT CREDENTIALS`.\n"},
    {"stdin-name", nullptr, text_argument("NAME"), OPTION_EXTENSION, set_stdin_name,
     OUTPUT_TEXT, "read standard input as the file NAME",
     "Read the image from standard input as though it were the file *NAME*: the report "
     "and its messages name it *NAME* where they would say `stdin`, and when standard "
     "input is a regular file the JSON record and the details carry its size and "
     "times as they would the named file's.\n"
     "The next word is taken as the name whatever it is, even when it begins with a "
     "dash.\n"
     "No *FILE* goes with it, and the corpus mode does not take it.\n"
     "The corpus mode runs the program so on an image that failed for memory beside "
     "the others, to read it once more in a process of its own (see `CORPUS MODE`).\n"},
    {"no-hints", nullptr, NO_ARGUMENT, OPTION_EXTENSION, set_no_hints, OUTPUT_TEXT,
     "no line on a terminal naming what plain text left out",
     "Write no line on standard error naming what a plain-text report left out "
     "(`tavelin: also:` ...), nor the corpus mode's closing line that counts it; "
     "without it they are written when standard error is a terminal.\n"
     "Reports and the other messages are the same with it and without.\n"},
    {"batch", nullptr, NO_ARGUMENT, OPTION_EXTENSION | OPTION_CORPUS, set_batch,
     OUTPUT_TEXT, "corpus mode: every FILE is an image",
     "Corpus mode: every *FILE* is an image, any number of them (at least one, or "
     "`--files-from`).\n"},
    {"files-from", nullptr, path_argument("LIST"), OPTION_EXTENSION | OPTION_CORPUS,
     set_files_from, OUTPUT_TEXT, "corpus mode: image names from LIST (- for stdin)",
     "Corpus mode: the names of further images come from the file *LIST*, or from "
     "standard input when *LIST* is `-`, one per line, after the *FILE* words.\n"
     "A newline ends a name and empty lines are skipped; a name is used verbatim.\n"},
    {"messages-to", nullptr, path_argument("FILE"), OPTION_EXTENSION, set_messages_to,
     OUTPUT_TEXT, "the messages about images to FILE, not stderr",
     "Write the messages about each image (the libpng error and the read error "
     "lines, and every message that names an image) to *FILE*, created or emptied, "
     "instead of standard error.\n"
     "In the corpus mode the progress line, the summary and the batch's own "
     "messages stay on standard error, and the summary says how many images wrote "
     "messages to *FILE*; a damaged corpus then leaves the terminal readable.\n"},
    {"null", nullptr, NO_ARGUMENT, OPTION_EXTENSION, set_null_separated, OUTPUT_TEXT,
     "names in LIST end with NUL, not newline",
     "Names in *LIST* end with a NUL byte instead of a newline, as `find -print0` "
     "writes them; names may then hold newlines.\n"},
    {"jobs", nullptr, text_argument("N"), OPTION_EXTENSION, set_jobs, OUTPUT_TEXT,
     "images read at the same time (default: processors)",
     "In the corpus mode, read *N* images at the same time (a positive whole number; "
     "at most 1024 are used).\n"
     "The default is the number of processors the process may run on (with "
     "`--recursive`, one fewer, since the walk takes one of its own); `--jobs 1` "
     "reads them one after the other.\n"
     "The output is the same whatever *N*.\n"
     "With more than one job, each worker thread takes a descriptor table and a copy "
     "of the credentials of its own (`unshare`(2) and `capset`(2), the capabilities "
     "set to what they are); under a system-call filter that kills a process for "
     "either, use `--jobs 1`, which makes neither call.\n"},
    {"recursive", "r", path_argument("DIR"), OPTION_EXTENSION | OPTION_CORPUS,
     add_walk_root, OUTPUT_TEXT, "corpus mode: walk DIR, and each FILE, for *.png (-r)",
     "Corpus mode (also `-r`): *DIR*, and every *FILE* after the options, is a "
     "directory walked for the regular files whose names end in `.png` or `.apng` in "
     "any letter case, which are read as the images of the batch (see "
     "`CORPUS MODE`).\n"
     "A *FILE* that is no directory is read as an image, as with `--batch`.\n"
     "Not with `--files-from`.\n"},
    {"all-files", nullptr, NO_ARGUMENT, OPTION_EXTENSION, set_all_files, OUTPUT_TEXT,
     "with --recursive: every regular file, not *.png only",
     "With `--recursive`: read every regular file of the walk, whatever its name; one "
     "that is no PNG file gets its report as any other (in JSON, `not_png`).\n"
     "No effect otherwise.\n"},
    {"one-file-system", nullptr, NO_ARGUMENT, OPTION_EXTENSION, set_one_file_system,
     OUTPUT_TEXT, "with --recursive: stay on each directory's file system",
     "With `--recursive`: enter no directory that stands on another file system than "
     "the *DIR* it was found under (a mount point is left out with all below it).\n"
     "No effect otherwise.\n"},
    {"status", nullptr, choice_argument("MODE", "records complete"), OPTION_EXTENSION,
     set_status, OUTPUT_TEXT, "corpus mode: records (0 when all written) or complete",
     "In the corpus mode, what the exit status says.\n"
     "`complete` (the default): 0 when every image gave a complete report, 1 "
     "otherwise.\n"
     "`records`: 0 when every report was written, complete or not, so that a "
     "streaming engine that fails a task on any other status (a pipe of Spark, a "
     "mapper of Hadoop Streaming) takes the records of damaged images as records; a "
     "usage error, a write error, a list that cannot be opened or read and a "
     "directory that cannot be read still give 1.\n"
     "No effect on a single run.\n"},
    {"progress", nullptr, choice_argument("WHEN", "auto on off"), OPTION_EXTENSION,
     set_progress, OUTPUT_TEXT, "corpus mode: progress: auto (a terminal), on, off",
     "In the corpus mode, a progress line and a summary on standard error: `auto` "
     "(the default) when standard error is a terminal, `on` always, `off` never (see "
     "`CORPUS MODE`).\n"
     "No effect on a single run.\n"},
};

// Counted from the array itself, so a new entry reaches the lookup and the checks with no second
// number to keep in step. It has to follow the table, since sizeof needs the array's full type.
// Code that sees only the extern declaration, which gives no bound, cannot compute it and must use
// this constant.
constexpr size_t COMMAND_OPTION_COUNT =
    sizeof COMMAND_OPTIONS / sizeof COMMAND_OPTIONS[0];

// What the entries must agree on, checked as the table is compiled.
constexpr bool same_text(const char *a, const char *b) {
  // Written out because strcmp is not constexpr and so cannot be relied on inside a static_assert.
  // Testing only a for its end is enough: when b ends first, its NUL differs from the character in
  // a and the loop stops there. Neither pointer may be null.
  while (*a != '\0' && *a == *b)
    ++a, ++b;
  // True only when both strings ended together. For "all" and "all-files" the loop stops after
  // three characters with a NUL against a dash, so the names differ and both options can stand in
  // the table.
  return *a == *b;
}

// Judges one entry by itself and stops at the first rule it breaks; clashes between entries are
// the work of table_is_whole. It must stay constexpr, and so must what it calls, or the
// static_assert below could not evaluate it.
constexpr bool entry_is_whole(const command_option &option) {
  const option_argument &argument = option.argument;
  // find_command_option hands name to strcmp and the option loop calls effect, neither with a test
  // for null, so an entry that lacks one must not get past the compiler. short_name is not asked
  // for here, because null there means that the option has no short form.
  if (option.name == nullptr || option.effect == nullptr || option.help == nullptr ||
      option.long_help == nullptr)
    return false;
  // Whether an option takes a word is told twice, by the name and by the kind, and the two must
  // agree. A null name with VALUE_TEXT, or a name with VALUE_NONE, makes the two sides differ and
  // is refused. For text_argument("URI") both sides are false and the entry passes.
  if ((argument.name == nullptr) != (argument.value == VALUE_NONE))
    return false;
  // The same pairing for the choices. choice_index and invalid_choice read through the list
  // without testing it for null, so an entry of kind VALUE_CHOICE must bring one, and a list on
  // another kind would be ignored.
  if ((argument.choices != nullptr) != (argument.value == VALUE_CHOICE))
    return false;
  // The loop ends at a final option: it reads no word and starts no corpus run.
  return !(option.flags & OPTION_FINAL) ||
         (argument.name == nullptr && !(option.flags & OPTION_CORPUS));
}

// Checks each entry alone and then compares its names with those of the whole table, its own
// included. Two different entries meet twice, once from each side, which costs time in the
// compiler and none when the program runs.
constexpr bool table_is_whole() {
  for (size_t i = 0; i < COMMAND_OPTION_COUNT; ++i) {
    // Entries after this one have not been checked yet when their names are compared below, so the
    // comparison tests the long names for null as well as the short ones.
    if (!entry_is_whole(COMMAND_OPTIONS[i]))
      return false;
    // No name, long or short, stands for two options.
    for (size_t j = 0; j < COMMAND_OPTION_COUNT; ++j) {
      // The long name is at index 0 and the short one at index 1, so k and l run through the four
      // pairings of long and short. An absent short name stays in its slot as null and is passed
      // over.
      const char *names[] = {COMMAND_OPTIONS[i].name, COMMAND_OPTIONS[i].short_name};
      const char *others[] = {COMMAND_OPTIONS[j].name, COMMAND_OPTIONS[j].short_name};
      // The test on i, j, k and l leaves out only the comparison of a name with itself. Within one
      // entry the long name still meets the short one, so an option whose two names were equal
      // would be refused too. "recursive" and "r" agree in the first character and then differ, so
      // that entry passes.
      for (int k = 0; k < 2; ++k)
        for (int l = 0; l < 2; ++l)
          if ((i != j || k != l) && names[k] != nullptr && others[l] != nullptr &&
              same_text(names[k], others[l]))
            return false;
    }
  }
  return true;
}
// A failed check stops the build. This is what lets find_command_option return the first match it
// meets, knowing that no later entry answers to the same name. The message covers both kinds of
// failure and does not say which entry caused it.
static_assert(table_is_whole(), "an option entry is incomplete or a name is taken twice");

// Expects the name without its dashes. Since option_name strips one dash or two and both names are
// tried here, -r, --r, -recursive and --recursive all reach the same entry. The match is whole and
// minds the case: "rec" finds nothing, and neither does "jobs=4", so a value has to be the next
// word. The pointer returned leads into the table itself, so it stays valid for the whole run and
// must not be freed.
const command_option *find_command_option(const char *name) {
  // A plain scan from the front, because the table stands in the order of the help text and is not
  // sorted by name. It runs once for each option word, over a short table.
  for (size_t i = 0; i < COMMAND_OPTION_COUNT; ++i) {
    const command_option &option = COMMAND_OPTIONS[i];
    // The long name needs no test, since entry_is_whole has made sure of it. The short name is
    // null for an option without one, and strcmp must not be given null, so the test has to come
    // before the call.
    if (strcmp(option.name, name) == 0 ||
        (option.short_name != nullptr && strcmp(option.short_name, name) == 0))
      return &option;
  }
  // Null is an ordinary answer, for a name the user mistyped; the caller must test for it before
  // using the entry. The option loop then writes its message and records a usage error.
  return nullptr;
}
