// Stands in for libarchive with only its first function, so that loading it
// finds the library but not everything it needs.
extern "C" void* archive_read_new() {
  return nullptr;
}
