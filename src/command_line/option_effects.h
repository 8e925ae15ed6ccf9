// What each option does to the parsed command line: the effects that the entries of
// the option table (option_table.cpp) point to, each an option_effect. They are
// defined in options.cpp, beside the option loop that calls them, and write their
// invalid-value message themselves.
#ifndef TAVELIN_OPTION_EFFECTS_H
#define TAVELIN_OPTION_EFFECTS_H

#include "option_table.h"

// The report format, to the entry's format.
bool set_format(parsed_command_line *parsed, const command_option &option,
                const char *value);
// The image summary items.
bool set_all(parsed_command_line *parsed, const command_option &option,
             const char *value);
// No banner in plain text.
bool set_quiet(parsed_command_line *parsed, const command_option &option,
               const char *value);
// The URI of the report, to value.
bool set_uri(parsed_command_line *parsed, const command_option &option,
             const char *value);
// The bound on an image's text: a size with K, M or G, or "none".
bool set_text_limit(parsed_command_line *parsed, const command_option &option,
                    const char *value);
// Texts past the limit are cut and the image kept.
bool set_cut_texts(parsed_command_line *parsed, const command_option &option,
                   const char *value);
// The PEM file of trusted credential signers, to value.
bool set_trust_anchors(parsed_command_line *parsed, const command_option &option,
                       const char *value);
// Standard input is read as the file named value.
bool set_stdin_name(parsed_command_line *parsed, const command_option &option,
                    const char *value);
// No line naming what plain text left out.
bool set_no_hints(parsed_command_line *parsed, const command_option &option,
                  const char *value);
// Nothing but the corpus mode, which the option loop sets for the entry's
// OPTION_CORPUS.
bool set_batch(parsed_command_line *parsed, const command_option &option,
               const char *value);
// The list of names, to value ("-" for standard input).
bool set_messages_to(parsed_command_line *parsed, const command_option &option,
                     const char *value);
bool set_files_from(parsed_command_line *parsed, const command_option &option,
                    const char *value);
// Names in the list end with NUL.
bool set_null_separated(parsed_command_line *parsed, const command_option &option,
                        const char *value);
// Images read at the same time: a positive whole number, at most MAX_JOBS used.
bool set_jobs(parsed_command_line *parsed, const command_option &option,
              const char *value);
// One more directory to walk, to value; at most MAX_RECURSIVE_OPTIONS of them.
bool add_walk_root(parsed_command_line *parsed, const command_option &option,
                   const char *value);
// The walk takes every regular file.
bool set_all_files(parsed_command_line *parsed, const command_option &option,
                   const char *value);
// The walk stays on each directory's file system.
bool set_one_file_system(parsed_command_line *parsed, const command_option &option,
                         const char *value);
// What the exit status counts: one of the entry's choices, records or complete.
bool set_status(parsed_command_line *parsed, const command_option &option,
                const char *value);
// When the progress line is shown: one of the entry's choices, auto, on or off.
bool set_progress(parsed_command_line *parsed, const command_option &option,
                  const char *value);
// The help text is asked for (an OPTION_FINAL entry).
bool want_help(parsed_command_line *parsed, const command_option &option,
               const char *value);
// The version line is asked for (an OPTION_FINAL entry).
bool want_version(parsed_command_line *parsed, const command_option &option,
                  const char *value);

#endif
