// Stands in for libarchive with only archive_read_new, the first function
// Quenlay looks up, so that loading finds the library but not the next one
// (archive_read_free).
extern "C" void* archive_read_new();
extern "C" void* archive_read_new() {
  return nullptr;
}
