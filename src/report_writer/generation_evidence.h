// What the record knows of whether the image was made by a generative model, and
// how strongly: a content credential whose signature and hashes were checked and
// whose actions carry such a digital source type; the same in a credential whose
// data hash could not be checked, an XMP DigitalSourceType, or a generator's
// settings, each a claim. Nothing is inferred from the pixels.
#ifndef TAVELIN_GENERATION_EVIDENCE_H
#define TAVELIN_GENERATION_EVIDENCE_H

#include "../record/image_record.h"

struct generation_evidence {
  const char *credential_type; // the code of the source type, or null
  bool credential_verified;    // the credentials are valid or trusted
  const char *xmp_type;        // an XMP DigitalSourceType of a model, or null
  const char *generator;       // the generator settings' writer, or null
  bool settings;               // the record has generator settings
};

generation_evidence find_generation_evidence(const image_record &record);

inline bool has_generation_evidence(const generation_evidence &e) {
  return e.credential_type != nullptr || e.xmp_type != nullptr || e.settings;
}

#endif
