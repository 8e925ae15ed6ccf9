// The program's own ICC profile reader against Little CMS, linked into this test
// alone (Debian ships no static archive of it for the static build), over every
// profile Debian's packages installed under /usr/share/color/icc (colord's,
// ghostscript's, icc-profiles-free's), and over profiles cut short anywhere.
#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lcms2.h>

#include "chunks/icc_profiles.h"
#include "platform/text_encoding.h"

namespace {

// Checks one profile decoder in three ways: field by field against a second library over a whole
// directory tree, by the name it gives a fixed list of files, and on prefixes of a single file.
// The helpers bring the library's values into the form the decoder's facts use, trimmed signature
// strings and UTF-8 text, so that plain equality works. The tests share no state, but all need the
// profiles installed and fail without them.
const char PROFILE_ROOT[] = "/usr/share/color/icc";

// Walks depth first and appends to found. A folder that cannot be opened adds nothing, so a
// missing root shows only in the counts checked by the caller.
void find_profiles(const std::string &folder, std::vector<std::string> *found) {
  DIR *directory = opendir(folder.c_str());
  if (directory == nullptr)
    return;
  while (dirent *entry = readdir(directory)) {
    std::string name = entry->d_name;
    // Without this the recursion would enter the same folder and its parent again and again.
    if (name == "." || name == "..")
      continue;
    std::string path = folder + "/" + name;
    struct stat status;
    if (stat(path.c_str(), &status) != 0)
      continue;
    if (S_ISDIR(status.st_mode)) {
      find_profiles(path, found);
      continue;
    }
    std::string lower = name;
    for (char &c : lower)
      c = (char)tolower((unsigned char)c);
    // The size test comes first because size() - 4 would wrap around for a shorter name and
    // compare would throw.
    if (lower.size() > 4 && (lower.compare(lower.size() - 4, 4, ".icc") == 0 ||
                             lower.compare(lower.size() - 4, 4, ".icm") == 0))
      found->push_back(path);
  }
  closedir(directory);
}

// A file that cannot be opened gives an empty string, which callers must tell apart themselves.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

std::string four_letters(cmsUInt32Number signature) {
  std::string text;
  // Takes the highest byte first: 0x52474220 gives "RGB ", and the loop below trims it to "RGB".
  for (int shift = 24; shift >= 0; shift -= 8)
    text += (char)(signature >> shift & 0xff);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0'))
    text.pop_back();
  return text;
}

// Little CMS's English text of a tag, as UTF-8.
std::string lcms_text(cmsHPROFILE profile, cmsInfoType info) {
  // With no buffer the call only returns the size needed, in bytes rather than characters.
  cmsUInt32Number size = cmsGetProfileInfo(profile, info, "en", "US", nullptr, 0);
  if (size == 0)
    return "";
  // The extra element stays zero because the second call is told only size bytes, so the text
  // always ends. With a four-byte wchar_t, 20 bytes make 6 elements.
  std::vector<wchar_t> wide(size / sizeof(wchar_t) + 1);
  cmsGetProfileInfo(profile, info, "en", "US", wide.data(), size);
  std::string text;
  for (wchar_t c : wide) {
    if (c == 0)
      break;
    char encoded[MAX_UTF8_SEQUENCE];
    text.append(encoded, encode_utf8((uint32_t)c, encoded));
  }
  return text;
}

// Drops the library's messages; a refused profile is recognised by its null handle instead.
void silence(cmsContext, cmsUInt32Number, const char *) {}

TEST(IccProfiles, OurReaderAgreesWithLittleCmsOnDebiansProfiles) {
  cmsSetLogErrorHandler(silence);
  std::vector<std::string> paths;
  find_profiles(PROFILE_ROOT, &paths);
  size_t compared = 0, with_description = 0, well_known = 0;
  for (const std::string &path : paths) {
    std::string bytes = read_file(path);
    cmsHPROFILE profile =
        cmsOpenProfileFromMem(bytes.data(), (cmsUInt32Number)bytes.size());
    if (profile == nullptr)
      continue; // no profile Little CMS takes
    icc_profile_facts ours{};
    decode_icc_profile(reinterpret_cast<const unsigned char *>(bytes.data()),
                       bytes.size(), &ours);
    ASSERT_TRUE(ours.decoded) << path << ": " << ours.error;
    EXPECT_EQ(ours.profile_class, four_letters(cmsGetDeviceClass(profile))) << path;
    EXPECT_EQ(ours.colour_space, four_letters(cmsGetColorSpace(profile))) << path;
    EXPECT_EQ(ours.connection_space, four_letters(cmsGetPCS(profile))) << path;
    // The version is packed from the top byte down: 0x04200000 is major 4, minor 2, bugfix 0.
    cmsUInt32Number version = cmsGetEncodedICCversion(profile);
    EXPECT_EQ(ours.version_major, version >> 24) << path;
    EXPECT_EQ(ours.version_minor, version >> 20 & 0x0f) << path;
    EXPECT_EQ(ours.version_bugfix, version >> 16 & 0x0f) << path;
    EXPECT_EQ(ours.intent, cmsGetHeaderRenderingIntent(profile)) << path;
    std::string description = lcms_text(profile, cmsInfoDescription);
    std::string copyright = lcms_text(profile, cmsInfoCopyright);
    // Texts are compared only when both fit with their terminator, since texts_cut is one flag for
    // the two.
    if (description.size() < ICC_TEXT_SIZE && copyright.size() < ICC_TEXT_SIZE) {
      EXPECT_EQ(ours.description, description) << path;
      EXPECT_EQ(ours.copyright, copyright) << path;
      EXPECT_FALSE(ours.texts_cut) << path;
    }
    with_description += !description.empty();
    well_known += ours.well_known != nullptr;
    cmsCloseProfile(profile);
    ++compared;
  }
  // colord's and ghostscript's profiles alone are more than 40.
  EXPECT_GE(compared, 40u) << "Debian's profiles: colord-data, libgs-common";
  // Two empty descriptions would agree as well, so this proves that real texts were compared.
  EXPECT_GE(with_description, 40u);
  EXPECT_GE(well_known, 2u); // sRGB and Adobe RGB among them
}

TEST(IccProfiles, TheWellKnownSpacesAreNamedByTheirPrimaries) {
  // A null name means that the profile must not be recognised as any known space.
  struct expected {
    const char *file;
    const char *name;
  } cases[] = {{"/usr/share/color/icc/colord/sRGB.icc", "sRGB"},
               {"/usr/share/color/icc/colord/AdobeRGB1998.icc", "Adobe RGB (1998)"},
               {"/usr/share/color/icc/ghostscript/srgb.icc", "sRGB"},
               {"/usr/share/color/icc/ghostscript/a98.icc", "Adobe RGB (1998)"},
               {"/usr/share/color/icc/colord/ProPhotoRGB.icc", nullptr},
               {"/usr/share/color/icc/colord/WideGamutRGB.icc", nullptr},
               {"/usr/share/color/icc/ghostscript/default_cmyk.icc", nullptr}};
  for (const expected &c : cases) {
    std::string bytes = read_file(c.file);
    ASSERT_FALSE(bytes.empty()) << c.file;
    icc_profile_facts ours{};
    decode_icc_profile(reinterpret_cast<const unsigned char *>(bytes.data()),
                       bytes.size(), &ours);
    ASSERT_TRUE(ours.decoded) << c.file;
    // The message is built only when the check fails, so a null well_known is never streamed.
    if (c.name == nullptr)
      EXPECT_EQ(ours.well_known, nullptr) << c.file << ": " << ours.well_known;
    else
      EXPECT_STREQ(ours.well_known, c.name) << c.file;
  }
}

// Every cut of a profile reads within the bytes it has: the header once it is
// there, each tag only when it lies whole within them.
TEST(IccProfiles, AProfileCutAnywhereIsReadWithinItsBytes) {
  std::string bytes = read_file("/usr/share/color/icc/colord/sRGB.icc");
  ASSERT_FALSE(bytes.empty());
  // Tries every length up to 512, then every 97th (609, 706 and so on) to keep the run short.
  for (size_t length = 0; length <= bytes.size(); length += length < 512 ? 1 : 97) {
    // A copy of exactly length bytes, so that a memory checker can notice a read beyond the cut.
    std::vector<unsigned char> cut(bytes.begin(), bytes.begin() + (long)length);
    icc_profile_facts ours{};
    decode_icc_profile(cut.data(), cut.size(), &ours);
    // 132 bytes are the 128-byte header and the four-byte tag count: 131 must be refused, 132
    // accepted even though no tag is there.
    EXPECT_EQ(ours.decoded, length >= 132) << length;
    // Checked for refused cuts too, so description must hold valid text even then.
    EXPECT_TRUE(is_utf8_text(ours.description, nullptr)) << length;
  }
}

} // namespace
