// Who the program is: its version, which the build passes (CMakeLists.txt), and the
// name it was started under, for its messages and the documents it generates.
#ifndef TAVELIN_PROGRAM_IDENTITY_H
#define TAVELIN_PROGRAM_IDENTITY_H

#define PROGRAM_VERSION TAVELIN_VERSION

// Base name the program was started under; set once at start-up, then only read.
extern const char *program_name;

#endif
