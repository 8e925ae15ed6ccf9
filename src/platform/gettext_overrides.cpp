// The program's own gettext entry points, which the linker takes instead of
// glibc's for every caller in the process: an override set at link time, here
// alone, so that no decoder hides a program-wide effect.
//
// Why: libexif binds its message catalogue before every value it renders, and looks
// each word up in it; glibc takes one process-wide lock for both, for writing in
// the first, so workers that render EXIF at the same time queue on it. The
// program never sets a locale for messages: LC_MESSAGES stays "C", where gettext
// gives every text back as it was asked for. These do the same without the lock,
// for libexif and for anything else of the program that asks (glibc's own
// messages go through its internal entry points, not these).
extern "C" char *bindtextdomain(const char *domain, const char *directory) noexcept {
  (void)domain;
  return const_cast<char *>(directory);
}

extern "C" char *dcgettext(const char *domain, const char *text, int category) noexcept {
  (void)domain;
  (void)category;
  return const_cast<char *>(text);
}
