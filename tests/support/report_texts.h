// The fixed parts of the reports as the tests expect them: banners, the summary
// items of the 1x1 greyscale images that png_builder makes, and the openings and
// closings of HTML and XML/RDF, whose credits carry the version of the build.
#ifndef TAVELIN_TEST_REPORT_TEXTS_H
#define TAVELIN_TEST_REPORT_TEXTS_H

#include <string>

#include "platform/program_identity.h"

inline const std::string VERSION_TEXT = PROGRAM_VERSION;

inline std::string plain_banner(const std::string &input_name) {
  return "tavelin: PNG metadata for " + input_name + ":\n";
}

// The summary items of a 1x1 8-bit greyscale image, in plain text and in SOIF.
inline const std::string PLAIN_SUMMARY = "image-format: PNG\n"
                                         "image-colors: 8\n"
                                         "image-width: 1\n"
                                         "image-height: 1\n"
                                         "image-type: Grayscale, non-interlaced\n";
inline const std::string SOIF_SUMMARY = "image-format{3}:\tPNG\n"
                                        "image-colors{1}:\t8\n"
                                        "image-width{1}:\t1\n"
                                        "image-height{1}:\t1\n"
                                        "image-type{25}:\tGrayscale, non-interlaced\n";

inline std::string html_opening(const std::string &shown_name) {
  return "<!DOCTYPE html PUBLIC '-//W3C//DTD XHTML 1.0 Transitional//EN' 'blah'>\n"
         "<html>\n<head>\n<title>Metadata for " +
         shown_name + "</title>\n</head>\n<body>\n\n<h1>Metadata for " + shown_name +
         "</h1>\n<dl>\n";
}
inline std::string html_close(const std::string &program) {
  return "</dl>\n\n<hr /><small>Created by " + program + " V" + VERSION_TEXT +
         "</small>\n\n</body>\n</html>\n";
}

inline const std::string XRDF_HEAD =
    "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'\n"
    "         xmlns:png='http://tavelin.org/2000/08/tavelin#'\n"
    "         xmlns:dc='http://purl.org/dc/elements/1.0/'>\n";
inline std::string xrdf_image(const std::string &about) {
  return XRDF_HEAD + "  <png:Image about=\"" + about +
         "\">\n    <dc:type>image/png</dc:type>\n";
}
inline const std::string XRDF_IMAGE_END = "  </png:Image>\n";
inline std::string xrdf_close(const std::string &program) {
  return "</rdf:RDF>\n\n<!--Created by " + program + " V" + VERSION_TEXT + " -->\n";
}

#endif
