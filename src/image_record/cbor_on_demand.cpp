// libcbor for the fully static binary, which Debian's libcbor-dev (no libcbor.a)
// cannot give it: the libcbor functions the credential decoder calls, each
// forwarding to the shared library, loaded with dlopen the first time a manifest
// store is decoded. An image without caBX never loads it, so its start-up stays
// that of a static program. Without the shared library every store is refused as
// CBOR that cannot be read. Built instead of linking libcbor, and only then.
#include <cbor.h>
#include <dlfcn.h>
#include <pthread.h>

namespace {

// The version in the name is part of the binary interface: the pointer types below come from the
// cbor.h this is compiled with, so header and library have to agree. Change the two together.
constexpr const char *CBOR_LIBRARY = "libcbor.so.0.8";

// One pointer for each forwarded function, typed by decltype from the declaration in cbor.h, so a
// forwarder whose arguments no longer match the header fails to compile. A new function needs
// three additions: a field here, a resolve line in load_functions and a forwarder below.
struct cbor_functions {
  // True once every symbol has been found; a partly filled table counts as not loaded.
  bool loaded;
  decltype(&::cbor_load) load;
  decltype(&::cbor_decref) decref;
  decltype(&::cbor_stream_decode) stream_decode;
  decltype(&::cbor_isa_map) isa_map;
  decltype(&::cbor_isa_string) isa_string;
  decltype(&::cbor_isa_array) isa_array;
  decltype(&::cbor_isa_uint) isa_uint;
  decltype(&::cbor_isa_negint) isa_negint;
  decltype(&::cbor_isa_bytestring) isa_bytestring;
  decltype(&::cbor_isa_tag) isa_tag;
  decltype(&::cbor_string_is_definite) string_is_definite;
  decltype(&::cbor_string_handle) string_handle;
  decltype(&::cbor_string_length) string_length;
  decltype(&::cbor_map_size) map_size;
  decltype(&::cbor_map_handle) map_handle;
  decltype(&::cbor_array_size) array_size;
  decltype(&::cbor_array_handle) array_handle;
  decltype(&::cbor_get_int) get_int;
  decltype(&::cbor_bytestring_is_definite) bytestring_is_definite;
  decltype(&::cbor_bytestring_handle) bytestring_handle;
  decltype(&::cbor_bytestring_length) bytestring_length;
  decltype(&::cbor_tag_value) tag_value;
  decltype(&::cbor_tag_item) tag_item;
  decltype(&::cbor_encode_array_start) encode_array_start;
  decltype(&::cbor_encode_string_start) encode_string_start;
  decltype(&::cbor_encode_bytestring_start) encode_bytestring_start;
};

cbor_functions functions; // zero until the library is loaded
// Guards the one attempt to load. A failed attempt is not repeated, so the answer stays the same
// for the life of the process.
pthread_once_t functions_once = PTHREAD_ONCE_INIT;

// The function type is deduced from the field passed in, so a name is tied to its signature by the
// field alone: pairing a name with the wrong field would compile if the types happen to agree.
template <typename function> bool resolve(void *library, const char *name, function *f) {
  *f = reinterpret_cast<function>(dlsym(library, name));
  return *f != nullptr;
}

void load_functions() {
  // RTLD_NOW makes an unresolvable dependency fail here, where it can be reported, and not at a
  // later call. RTLD_LOCAL keeps the library's symbols, which have the same names as the
  // forwarders, out of the global scope. The handle is never closed, so the pointers stay valid.
  void *library = dlopen(CBOR_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr)
    return;
  cbor_functions &f = functions;
  // The chain stops at the first name that is missing: without cbor_get_int, the 17 pointers
  // before it are set, the rest stay null and loaded is false.
  f.loaded = resolve(library, "cbor_load", &f.load) &&
             resolve(library, "cbor_decref", &f.decref) &&
             resolve(library, "cbor_stream_decode", &f.stream_decode) &&
             resolve(library, "cbor_isa_map", &f.isa_map) &&
             resolve(library, "cbor_isa_string", &f.isa_string) &&
             resolve(library, "cbor_isa_array", &f.isa_array) &&
             resolve(library, "cbor_isa_uint", &f.isa_uint) &&
             resolve(library, "cbor_isa_negint", &f.isa_negint) &&
             resolve(library, "cbor_isa_bytestring", &f.isa_bytestring) &&
             resolve(library, "cbor_isa_tag", &f.isa_tag) &&
             resolve(library, "cbor_string_is_definite", &f.string_is_definite) &&
             resolve(library, "cbor_string_handle", &f.string_handle) &&
             resolve(library, "cbor_string_length", &f.string_length) &&
             resolve(library, "cbor_map_size", &f.map_size) &&
             resolve(library, "cbor_map_handle", &f.map_handle) &&
             resolve(library, "cbor_array_size", &f.array_size) &&
             resolve(library, "cbor_array_handle", &f.array_handle) &&
             resolve(library, "cbor_get_int", &f.get_int) &&
             resolve(library, "cbor_bytestring_is_definite", &f.bytestring_is_definite) &&
             resolve(library, "cbor_bytestring_handle", &f.bytestring_handle) &&
             resolve(library, "cbor_bytestring_length", &f.bytestring_length) &&
             resolve(library, "cbor_tag_value", &f.tag_value) &&
             resolve(library, "cbor_tag_item", &f.tag_item) &&
             resolve(library, "cbor_encode_array_start", &f.encode_array_start) &&
             resolve(library, "cbor_encode_string_start", &f.encode_string_start) &&
             resolve(library, "cbor_encode_bytestring_start", &f.encode_bytestring_start);
}

// Every CBOR item comes from cbor_load, so only the two entry points can be
// reached before the library is loaded.
bool library_loaded() {
  // Threads that arrive during the load wait until it has finished, and the table is not written
  // afterwards, so it is read without a lock.
  pthread_once(&functions_once, load_functions);
  return functions.loaded;
}

} // namespace

cbor_item_t *cbor_load(cbor_data source, size_t size, struct cbor_load_result *result) {
  if (!library_loaded()) {
    // Of the result only the error code is written; the other fields keep what the caller put
    // there. The null return is what marks the failure.
    result->error.code = CBOR_ERR_MEMERROR;
    return nullptr;
  }
  return functions.load(source, size, result);
}

struct cbor_decoder_result cbor_stream_decode(cbor_data buffer, size_t size,
                                              const struct cbor_callbacks *callbacks,
                                              void *context) {
  if (!library_loaded()) {
    // Zeroing alone would not do, since a status of 0 means a finished item in libcbor; the error
    // status is set explicitly, with 0 bytes read and no callback called.
    cbor_decoder_result refused{};
    refused.status = CBOR_DECODER_ERROR;
    return refused;
  }
  return functions.stream_decode(buffer, size, callbacks, context);
}

// From here on the forwarders call through the table unchecked, which would be a call through a
// null pointer before a successful load. The release has to go to the shared library, since that
// is where the item was allocated.
void cbor_decref(cbor_item_t **item) {
  functions.decref(item);
}
bool cbor_isa_map(const cbor_item_t *item) {
  return functions.isa_map(item);
}
bool cbor_isa_string(const cbor_item_t *item) {
  return functions.isa_string(item);
}
bool cbor_isa_array(const cbor_item_t *item) {
  return functions.isa_array(item);
}
bool cbor_isa_uint(const cbor_item_t *item) {
  return functions.isa_uint(item);
}
bool cbor_isa_negint(const cbor_item_t *item) {
  return functions.isa_negint(item);
}
bool cbor_isa_bytestring(const cbor_item_t *item) {
  return functions.isa_bytestring(item);
}
bool cbor_isa_tag(const cbor_item_t *item) {
  return functions.isa_tag(item);
}
bool cbor_string_is_definite(const cbor_item_t *item) {
  return functions.string_is_definite(item);
}
// The pointer leads into the item's own storage, so it must not be used after the item is
// released.
cbor_mutable_data cbor_string_handle(const cbor_item_t *item) {
  return functions.string_handle(item);
}
size_t cbor_string_length(const cbor_item_t *item) {
  return functions.string_length(item);
}
size_t cbor_map_size(const cbor_item_t *item) {
  return functions.map_size(item);
}
struct cbor_pair *cbor_map_handle(const cbor_item_t *item) {
  return functions.map_handle(item);
}
size_t cbor_array_size(const cbor_item_t *item) {
  return functions.array_size(item);
}
// The elements are borrowed from the array: releasing the array may free them.
cbor_item_t **cbor_array_handle(const cbor_item_t *item) {
  return functions.array_handle(item);
}
// For a negative integer this is the encoded argument n of -1 - n: the label -7 comes back as 6,
// and the caller does the conversion.
uint64_t cbor_get_int(const cbor_item_t *item) {
  return functions.get_int(item);
}
bool cbor_bytestring_is_definite(const cbor_item_t *item) {
  return functions.bytestring_is_definite(item);
}
cbor_mutable_data cbor_bytestring_handle(const cbor_item_t *item) {
  return functions.bytestring_handle(item);
}
size_t cbor_bytestring_length(const cbor_item_t *item) {
  return functions.bytestring_length(item);
}
uint64_t cbor_tag_value(const cbor_item_t *item) {
  return functions.tag_value(item);
}
// Unlike the array's elements, this is a new reference, which the caller has to release with
// cbor_decref.
cbor_item_t *cbor_tag_item(const cbor_item_t *item) {
  return functions.tag_item(item);
}
// The three encoders take no item, so their arguments do not prove that the library is loaded;
// call them only after a successful cbor_load. They write just the head, and the caller appends
// the content: an array of 4 gives the single byte 0x84.
size_t cbor_encode_array_start(size_t size, unsigned char *buffer, size_t buffer_size) {
  return functions.encode_array_start(size, buffer, buffer_size);
}
size_t cbor_encode_string_start(size_t size, unsigned char *buffer, size_t buffer_size) {
  return functions.encode_string_start(size, buffer, buffer_size);
}
size_t cbor_encode_bytestring_start(size_t size, unsigned char *buffer,
                                    size_t buffer_size) {
  return functions.encode_bytestring_start(size, buffer, buffer_size);
}
