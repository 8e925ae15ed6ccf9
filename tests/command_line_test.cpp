// The command line end to end: argv (argv[0] included) in, the exact standard
// output, standard error and exit status out.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>
#include <pty.h>
#include <unistd.h>
#include <zlib.h>

#include "command_line/run_options.h"
#include "command_line/single_run_words.h"
#include "png_builder.h"
#include "report_texts.h"
#include "run_process.h"

namespace {

// Closes the messages for command lines that are refused, which come on standard error with status
// 1. The name inside is the base name of argv[0], so the cases started as "bin/" or "dir\tavelin"
// spell out their own line instead of using this one.
const std::string USAGE = "Try `tavelin --help' for more information\n";
// Both library versions are header macros, fixed when this test is compiled, so the comparison
// holds only while tavelin prints the same strings as the headers used here.
const std::string VERSION = "tavelin " + VERSION_TEXT + " (built with libpng " +
                            PNG_LIBPNG_VER_STRING + " and zlib " + ZLIB_VERSION + ")\n";
// Starts with VERSION, so it has to stay below it: objects in one source file are initialised in
// the order they are defined. The cases expect this text on standard error with status 1, not on
// standard output.
const std::string HELP =
    VERSION +
    "USAGE: tavelin [OPTIONS]... FILE\n"
    "Display metadata information from a PNG image in FILE\n\n"
    "  --all          output information about image size etc.\n"
    "  --html         format output in HTML format\n"
    "  --quiet        suppress output of banner\n"
    "  --soif         format output in SOIF format\n"
    "  --uri URI      set the URI for SOIF and XML/RDF formats\n"
    "  --xrdf         format output in XML/RDF format\n"
    "  --help         display this help and exit\n"
    "  --version      output version information and exit\n"
    "\n"
    "tavelin reports the text chunks and time of PNG images; it is free software.\n"
    "Corpus mode (--batch, --files-from, --jobs), --json and more: see tavelin(1).\n"
    "\n"
    "Extensions:\n"
    "  --json                format output as JSON Lines, one line per image\n"
    "  --details             list everything the image holds, grouped, for people\n"
    "  --text-limit SIZE     fail an image with over SIZE bytes of text (K, M, G)\n"
    "  --cut-texts           cut texts past --text-limit instead of failing\n"
    "  --trust-anchors FILE  trusted signers of content credentials (PEM)\n"
    "  --stdin-name NAME     read standard input as the file NAME\n"
    "  --no-hints            no line on a terminal naming what plain text left out\n"
    "  --batch               corpus mode: every FILE is an image\n"
    "  --files-from LIST     corpus mode: image names from LIST (- for stdin)\n"
    "  --messages-to FILE    the messages about images to FILE, not stderr\n"
    "  --null                names in LIST end with NUL, not newline\n"
    "  --jobs N              images read at the same time (default: processors)\n"
    "  --recursive DIR       corpus mode: walk DIR, and each FILE, for *.png (-r)\n"
    "  --all-files           with --recursive: every regular file, not *.png only\n"
    "  --one-file-system     with --recursive: stay on each directory's file system\n"
    "  --status MODE         corpus mode: records (0 when all written) or complete\n"
    "  --progress WHEN       corpus mode: progress: auto (a terminal), on, off\n";

// The image that both standard input and the scratch files carry. The expected texts below are
// written for exactly this one text chunk, so a change here must be followed in plain() and
// soif().
const std::string IMAGE = png_with(png_builder().text("Title", "Leaf").bytes, "");

// The name is whatever the run calls its input: the file word as typed, the word after
// --stdin-name, or "stdin" when neither is given.
std::string plain(const std::string &name) {
  return "tavelin: PNG metadata for " + name + ":\nTitle: Leaf\n";
}
// The number in braces is the length of the value in bytes: "PNG" gives 3, "Leaf" gives 4, and
// "Grayscale, non-interlaced" gives 9 + 2 + 14 = 25. A changed value needs its number changed with
// it.
std::string soif(const std::string &url) {
  return "@FILE { " + url +
         "\nimage-format{3}:\tPNG\nimage-colors{1}:\t8\nimage-width{1}:\t1\n"
         "image-height{1}:\t1\nimage-type{25}:\tGrayscale, non-interlaced\n"
         "Title{4}:\tLeaf\n}\n";
}
// rfind with position 0 can match only at the very start, so this is a prefix test that does not
// search the rest of the report.
bool is_html(const std::string &out) {
  return out.rfind("<!DOCTYPE html", 0) == 0;
}
bool is_xrdf(const std::string &out) {
  return out.rfind("<rdf:RDF", 0) == 0;
}

// One run and its whole outcome. Both streams are compared byte for byte, so an empty err also
// asserts that nothing was written there; the label only identifies the case in a failure.
struct command_case {
  const char *label;
  std::vector<std::string> argv;
  std::string out;
  std::string err;
  int status;
};

class CommandLineTest : public ::testing::Test {
protected:
  // GoogleTest calls this once, before the first test of the suite, so the tests share these files
  // and must not change them. The second name starts with a dash so that only a preceding "--"
  // lets it be used as a file word.
  static void SetUpTestSuite() {
    write_scratch_file("leaf.png", IMAGE);
    write_scratch_file("-dash.png", IMAGE);
  }
  // Each run gets the image on standard input even when it names a file. Cases without a file word
  // therefore succeed as "stdin", and the name in the report tells which source was read. The
  // scratch directory is what makes relative words such as leaf.png resolve.
  process_result run(const std::vector<std::string> &argv) {
    return run_tavelin(argv, IMAGE, scratch_directory());
  }
};

TEST_F(CommandLineTest, Outcomes) {
  // Options are read left to right, and one that takes a value consumes the next word unseen. In
  // {"--uri", "--soif", "leaf.png"} the URI is "--soif", no format is chosen, and the report is
  // plain text. The first problem, or the first of --help and --version, decides the outcome, so
  // words after it have no effect.
  const command_case cases[] = {
      {"no words reads stdin", {"tavelin"}, plain("stdin"), "", 0},
      {"-- alone is no words", {"tavelin", "--"}, plain("stdin"), "", 0},
      {"-- then a dash word opens it",
       {"tavelin", "--", "-dash.png"},
       plain("-dash.png"),
       "",
       0},
      {"file word", {"tavelin", "leaf.png"}, plain("leaf.png"), "", 0},
      {"uri changes nothing in plain text",
       {"tavelin", "--uri", "u", "leaf.png"},
       plain("leaf.png"),
       "",
       0},
      {"quiet drops the banner", {"tavelin", "-quiet"}, "Title: Leaf\n", "", 0},
      {"single dash form", {"tavelin", "-soif", "leaf.png"}, soif("leaf.png"), "", 0},
      {"double dash form", {"tavelin", "--soif", "leaf.png"}, soif("leaf.png"), "", 0},
      {"last format wins", {"tavelin", "--html", "--soif"}, soif("stdin"), "", 0},
      {"uri takes the next word whatever it is",
       {"tavelin", "--uri", "--soif", "leaf.png"},
       plain("leaf.png"),
       "",
       0},
      {"uri in soif",
       {"tavelin", "--soif", "--uri", "--", "leaf.png"},
       soif("--"),
       "",
       0},
      {"a later format replaces json",
       {"tavelin", "--json", "--soif"},
       soif("stdin"),
       "",
       0},
      {"single dash form of a corpus option",
       {"tavelin", "-batch", "leaf.png", "leaf.png"},
       plain("leaf.png") + plain("leaf.png"),
       "",
       0},
      {"files-from takes the next word whatever it is",
       {"tavelin", "-files-from", "--soif"},
       "",
       "tavelin: Could not open list file --soif - No such file or directory\n",
       1},
      {"-text-limit last names --text-limit",
       {"tavelin", "-text-limit"},
       "",
       "tavelin: option --text-limit requires an argument\n" + USAGE,
       1},
      {"a status mode it does not know",
       {"tavelin", "--status", "all", "--batch", "leaf.png"},
       "",
       "tavelin: invalid status mode -- all (records or complete)\n" + USAGE,
       1},
      {"a progress setting it does not know",
       {"tavelin", "-progress", "yes", "--batch", "leaf.png"},
       "",
       "tavelin: invalid progress setting -- yes (auto, on or off)\n" + USAGE,
       1},
      {"-status last names --status",
       {"tavelin", "-status"},
       "",
       "tavelin: option --status requires an argument\n" + USAGE,
       1},
      {"-r without a directory",
       {"tavelin", "-r"},
       "",
       "tavelin: option --recursive requires an argument\n" + USAGE,
       1},
      {"a short name takes two dashes too",
       {"tavelin", "--r"},
       "",
       "tavelin: option --recursive requires an argument\n" + USAGE,
       1},
      {"-r with a list",
       {"tavelin", "-r", ".", "--files-from", "-"},
       "",
       "tavelin: --recursive walks its directories; it takes no --files-from\n" + USAGE,
       1},
      {"--text-limit none in a single run",
       {"tavelin", "--text-limit", "none", "leaf.png"},
       plain("leaf.png"),
       "",
       0},
      {"stdin-name names standard input",
       {"tavelin", "--stdin-name", "-named.png"},
       plain("-named.png"),
       "",
       0},
      {"stdin-name takes no file word",
       {"tavelin", "--stdin-name", "a.png", "leaf.png"},
       "",
       "tavelin: --stdin-name names standard input: it takes no FILE and no corpus "
       "mode\n" +
           USAGE,
       1},
      {"stdin-name takes no corpus mode",
       {"tavelin", "--stdin-name", "a.png", "--files-from", "-"},
       "",
       "tavelin: --stdin-name names standard input: it takes no FILE and no corpus "
       "mode\n" +
           USAGE,
       1},
      {"no-hints changes nothing off a terminal",
       {"tavelin", "--no-hints", "leaf.png"},
       plain("leaf.png"),
       "",
       0},
      {"dash alone", {"tavelin", "-"}, "", USAGE, 1},
      {"dash alone after options", {"tavelin", "--all", "-", "leaf.png"}, "", USAGE, 1},
      {"upper case",
       {"tavelin", "--SOIF"},
       "",
       "tavelin: invalid option -- SOIF\n" + USAGE,
       1},
      {"no abbreviation",
       {"tavelin", "--so"},
       "",
       "tavelin: invalid option -- so\n" + USAGE,
       1},
      {"no equals form",
       {"tavelin", "--uri=x", "leaf.png"},
       "",
       "tavelin: invalid option -- uri=x\n" + USAGE,
       1},
      {"three dashes",
       {"tavelin", "---soif"},
       "",
       "tavelin: invalid option -- -soif\n" + USAGE,
       1},
      {"uri last",
       {"tavelin", "--uri"},
       "",
       "tavelin: option --uri requires an argument\n" + USAGE,
       1},
      {"-uri last names --uri",
       {"tavelin", "--all", "-uri"},
       "",
       "tavelin: option --uri requires an argument\n" + USAGE,
       1},
      {"two file words", {"tavelin", "leaf.png", "--soif"}, "", USAGE, 1},
      {"an option's name among a batch's files",
       {"tavelin", "--batch", "leaf.png", "--json"},
       "",
       "tavelin: --json after the files is an option: options go before the files, "
       "or `--' before them makes every later word a file name\n" +
           USAGE,
       1},
      {"after -- an option's name is a batch's file",
       {"tavelin", "--batch", "--", "leaf.png", "--json"},
       plain("leaf.png"),
       "tavelin: Could not open input file --json - No such file or directory\n",
       1},
      {"two missing file words are not opened",
       {"tavelin", "nope1", "nope2"},
       "",
       USAGE,
       1},
      {"help ends the loop", {"tavelin", "--help", "a", "b", "c"}, "", HELP, 1},
      {"version then help", {"tavelin", "--version", "--help"}, "", VERSION, 1},
      {"help then version", {"tavelin", "-help", "--version"}, "", HELP, 1},
      {"quiet has no effect on help", {"tavelin", "--quiet", "--help"}, "", HELP, 1},
      {"invalid option before help",
       {"tavelin", "--bogus", "--help"},
       "",
       "tavelin: invalid option -- bogus\n" + USAGE,
       1},
      {"missing file",
       {"tavelin", "--all", "missing.png"},
       "",
       "tavelin: Could not open input file missing.png - No such file or directory\n",
       1},
      {"base name of a path", {"/usr/local/bin/tavelin", "--version"}, "", VERSION, 1},
      {"first word ending in a slash",
       {"bin/", "-x"},
       "",
       ": invalid option -- x\nTry ` --help' for more information\n",
       1},
      {"backslash is no separator",
       {"dir\\tavelin", "-"},
       "",
       "Try `dir\\tavelin --help' for more information\n",
       1},
  };
  // EXPECT rather than ASSERT, so one wrong case does not hide the ones after it, and a run that
  // differs in several ways shows all of them.
  for (const command_case &c : cases) {
    process_result r = run(c.argv);
    EXPECT_EQ(r.out, c.out) << c.label;
    EXPECT_EQ(r.err, c.err) << c.label;
    EXPECT_EQ(r.status, c.status) << c.label;
  }
}

// The base name of argv[0] picks the default format and a format option overrides it. The match is
// exact: another letter case or an added ".exe" falls back to plain text, and leading directories
// do not count.
TEST_F(CommandLineTest, ProgramNameModes) {
  struct mode_case {
    std::vector<std::string> argv;
    // A plain function pointer, which takes the two free functions above as well as the lambdas
    // below; a lambda with a capture would not convert to it.
    bool (*check)(const std::string &);
    const char *expected;
  };
  auto is_soif = [](const std::string &out) { return out.rfind("@FILE { ", 0) == 0; };
  // Searches anywhere instead of at the start, because the banner begins with the program name and
  // that differs from case to case.
  auto is_plain = [](const std::string &out) {
    return out.find(": PNG metadata for ") != std::string::npos;
  };
  const mode_case cases[] = {
      {{"ZadIrade.sum"}, is_soif, "SOIF"},
      {{"/opt/indexer/bin/ZadIrade.sum", "leaf.png"}, is_soif, "SOIF"},
      {{"ZadIrade.sum", "--html"}, is_html, "HTML"},
      {{"ZadIrade.rdfsum"}, is_xrdf, "XML/RDF"},
      {{"lib/tools/ZadIrade.rdfsum", "--quiet"}, is_xrdf, "XML/RDF"},
      {{"zadirade.sum"}, is_plain, "plain"},
      {{"ZadIrade.sum.exe"}, is_plain, "plain"},
      {{"ZadIrade.rdfsum", "--soif"}, is_soif, "SOIF"},
  };
  for (const mode_case &c : cases) {
    process_result r = run(c.argv);
    // The full report is printed on failure, since the check itself yields only true or false.
    EXPECT_TRUE(c.check(r.out)) << c.argv[0] << " should give " << c.expected << ":\n"
                                << r.out;
    EXPECT_EQ(r.status, 0);
  }
  // The credits carry the base name the program was started under.
  EXPECT_NE(run({"/x/ZadIrade.sum", "--html"})
                .out.find("Created by ZadIrade.sum V" + VERSION_TEXT),
            std::string::npos);
  EXPECT_NE(run({"ZadIrade.rdfsum"})
                .out.find("<!--Created by ZadIrade.rdfsum V" + VERSION_TEXT + " -->"),
            std::string::npos);
}

TEST_F(CommandLineTest, UnreadableInputNamesThePlatformError) {
  // Contrast with the missing file above: opening succeeds here, so the message is about reading,
  // and libpng's own line comes before tavelin's.
  process_result r = run({"tavelin", "/"}); // opens, but reading a directory fails
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "libpng error: Read Error\ntavelin: libpng read error for /\n");
  EXPECT_EQ(r.status, 1);
}

// A person at a terminal who gives no file learns that the image is read from
// standard input; a script, whose standard input is no terminal, never sees it.
TEST_F(CommandLineTest, TerminalOnStandardInputGetsAHint) {
  int terminal, reader;
  // The two descriptors have no value until this succeeds, so a failure must end the test before
  // they are used.
  ASSERT_EQ(openpty(&terminal, &reader, nullptr, nullptr, nullptr), 0);
  // Written before the child starts. The terminal is in its default line mode, where this byte on
  // an empty line makes the next read return end of file, so the child finds empty input instead
  // of waiting for typing.
  ASSERT_EQ(write(terminal, "\x04", 1), 1); // Ctrl-D: the end of the input
  process_request request;
  request.argv = {"tavelin", "--all"};
  // The child gets the terminal end of the pair as its standard input, which is what makes it see
  // a terminal there; the test keeps the controlling end.
  request.input_fd = reader;
  request.timeout_seconds = 20;
  process_result r = run_process(request);
  // Both ends stay open until the child has finished: closing the controlling end earlier would
  // hang up the terminal while the child may still be reading from it.
  close(reader);
  close(terminal);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tavelin: reading a PNG image from standard input (see `tavelin "
                   "--help')\nlibpng error: Read Error\ntavelin: libpng read error for "
                   "stdin\n");
  EXPECT_EQ(r.status, 1);

  // The same words with input that is just as empty but no terminal: the two error lines stay and
  // only the hint goes.
  process_result piped = run_tavelin({"tavelin", "--all"}, "");
  EXPECT_EQ(piped.err,
            "libpng error: Read Error\ntavelin: libpng read error for stdin\n");
}

// Standard input read as a named file gives that file's report and messages in
// every format, its facts in JSON included, damaged or whole.
TEST_F(CommandLineTest, StdinNameReadsAsTheNamedFileWould) {
  // A PNG ends with a 12-byte IEND chunk, so taking 20 bytes off removes it and the last 8 bytes
  // of the chunk before it.
  std::string cut = IMAGE.substr(0, IMAGE.size() - 20);
  write_scratch_file("cut.png", cut);
  const char *formats[] = {"--all", "--soif", "--html", "--xrdf", "--json", "--details"};
  for (const char *name : {"leaf.png", "cut.png"})
    for (const char *format : formats) {
      process_result named = run({"tavelin", format, name});
      process_request request;
      request.argv = {"tavelin", format, "--stdin-name", name};
      // Standard input is opened from the file itself rather than fed its bytes, so that facts
      // about the file, such as its size, are there to be reported as in the named run.
      request.input_path = scratch_directory() + "/" + name;
      request.cwd = scratch_directory();
      process_result read = run_process(request);
      std::string label = std::string(format) + " " + name;
      // The expectation is the other run, not a fixed text, so this holds for the damaged image
      // too, whatever its messages are.
      EXPECT_EQ(read.out, named.out) << label;
      EXPECT_EQ(read.err, named.err) << label;
      EXPECT_EQ(read.status, named.status) << label;
    }
}

// The words a batch runs one image with, read back by the option loop, ask for
// the report the batch makes of it.
TEST(SingleRunWords, ReadBackAsTheBatchsReport) {
  const std::vector<std::vector<std::string>> command_lines = {
      {"tavelin", "--batch", "a.png"},
      {"ZadIrade.sum", "--batch", "a.png"},
      {"ZadIrade.rdfsum", "--json", "--batch", "a.png"},
      {"tavelin", "--all", "--quiet", "--html", "--jobs", "2", "--batch", "a.png"},
      {"tavelin", "--xrdf", "--text-limit", "3K", "--cut-texts", "-r", "."},
      {"tavelin", "--details", "--text-limit", "none", "--files-from", "-"},
      {"tavelin", "--json", "--trust-anchors", "-anchors.pem", "--no-hints", "--batch",
       "a.png"},
  };
  for (const std::vector<std::string> &line : command_lines) {
    // The pointers refer to the strings in line, which outlive both parses. No null pointer ends
    // the array, so the parser has to go by the count.
    std::vector<char *> argv;
    for (const std::string &word : line)
      argv.push_back(const_cast<char *>(word.c_str()));
    parsed_command_line batch = parse_command_line((int)argv.size(), argv.data());
    // Without a valid parse there is no report to compare with, so the test stops at the first
    // line that is refused.
    ASSERT_EQ(batch.usage_error, 0) << line[1];
    corpus_request request{};
    request.report = batch.options.report;
    request.text_limit_given = batch.options.text_limit_given;
    report_request reads = request.report;
    // The limit the batch applies is worked out from the request and not simply copied from the
    // options, so the words are made from, and later compared with, this adjusted copy.
    reads.text_limit = batch_text_limit(request);
    single_run_words words;
    words_for_single_run(reads, &words);
    std::vector<char *> single;
    for (int i = 0; i < words.count; ++i)
      single.push_back(const_cast<char *>(words.words[i]));
    // The image name is appended bare, so the words must end with --stdin-name still waiting for
    // its value. The leading dash shows that the name is taken as that value and not as an option.
    single.push_back(const_cast<char *>("-dir/image.png"));
    parsed_command_line run = parse_command_line((int)single.size(), single.data());
    std::string label = line[0] + " " + line[1];
    EXPECT_EQ(run.usage_error, 0) << label;
    EXPECT_EQ(run.file_count, 0) << label;
    // The corpus options must not be carried over, or the single run would start a batch itself.
    // By contrast no_hints is expected for every line, though only the last one asks for it.
    EXPECT_EQ(run.options.batch, 0) << label;
    EXPECT_STREQ(run.options.stdin_name, "-dir/image.png") << label;
    EXPECT_EQ(run.options.no_hints, 1) << label;
    const report_request &got = run.options.report;
    EXPECT_EQ(got.format, reads.format) << label;
    EXPECT_EQ(got.quiet, reads.quiet) << label;
    EXPECT_EQ(got.all, reads.all) << label;
    EXPECT_EQ(got.text_limit, reads.text_limit) << label;
    EXPECT_EQ(got.cut_texts, reads.cut_texts) << label;
    EXPECT_EQ(got.trust_anchors == nullptr, reads.trust_anchors == nullptr) << label;
    // When just one of the two is set, the check above has already failed, so the contents are
    // compared only when both exist.
    if (got.trust_anchors != nullptr && reads.trust_anchors != nullptr) {
      EXPECT_STREQ(got.trust_anchors, reads.trust_anchors) << label;
    }
  }
}

} // namespace
