// A reader of a file from the game's side. It builds only as it should be written
// (VESK_FIXTURE_FORM 0): through the bounded reader, as far as the size the file had when it was
// opened, with a budget and the stop. Each other form reaches for the raw read, and must not
// build (tests/layering/CMakeLists.txt).
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/intake.h"
#include "base/zip_writer.h"

namespace vesk {

Result<std::string> ReadSave(Directory& folder, const std::string& name, ContextPtr ctx) {
  VESK_ASSIGN_OR_RETURN(RegularFile opened, folder.OpenFile(name));
  std::string out;
  Intake intake(std::move(ctx), IntakeBudget{.max_bytes = 1 << 20, .max_entries = 0}, name);
  VESK_RETURN_IF_ERROR(
      ReadBounded(*opened.file, 0, opened.info.size, intake, [&](std::string_view chunk) -> Status {
        out.append(chunk);
        return {};
      }));
#if VESK_FIXTURE_FORM == 1
  // A loop of its own over the opened file, to wherever the file ends now.
  char buf[4096];
  for (uint64_t at = 0;;) {
    VESK_ASSIGN_OR_RETURN(size_t n, opened.file->Read(RawReadPass{}, at, buf, sizeof buf));
    if (n == 0) break;
    at += n;
  }
#elif VESK_FIXTURE_FORM == 2
  // The same through a reference to the file.
  RandomAccessFile& file = *opened.file;
  char buf[1];
  (void)file.Read(RawReadPass{}, opened.info.size, buf, 1);
#elif VESK_FIXTURE_FORM == 3
  // A file opened by path.
  auto raw = FileSystem::Default()->NewRandomAccessFile(name);
  char buf[1];
  if (raw) (void)(*raw)->Read(RawReadPass{}, 0, buf, 1);
#elif VESK_FIXTURE_FORM == 4
  // A wrapper that hands on the pass it is given (as a test double does) builds, but calling it
  // needs a pass of its own.
  struct Peek : RandomAccessFile {
    explicit Peek(RandomAccessFile& f) : f_(f) {}
    Result<size_t> Read(const RawReadPass& pass, uint64_t offset, char* buf, size_t n) override {
      return f_.Read(pass, offset, buf, n);
    }
    RandomAccessFile& f_;
  };
  Peek peek(*opened.file);
  char buf[1];
  (void)peek.Read(RawReadPass{}, 0, buf, 1);
#elif VESK_FIXTURE_FORM == 5
  // The zip writer's entry read, called by itself.
  ZipWriterHooks hooks;
  char buf[1];
  (void)hooks.ReadEntryFile(RawReadPass{}, *opened.file, 0, buf, 1);
#elif VESK_FIXTURE_FORM == 6
  // A pass of one's own, made some other way.
  static const RawReadPass* pass = nullptr;
  RawReadPass copy(*pass);
  (void)copy;
#endif
  return out;
}

}  // namespace vesk
