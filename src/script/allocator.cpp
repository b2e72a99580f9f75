// The process's operator new and delete (every form), so that what a run allocates is counted
// against its memory by construction (limits.h). Outside a run a block is plain malloc: no
// header, nothing counted, one read of a thread-local more than malloc itself. While a run's
// scope is open on the thread, the block's usable size is added to the run's budget and the
// block is recorded by its address in the run's ledger; a block freed while a run is current is
// counted off only when that run's ledger knows it. Blocks come from malloc, which the
// sanitizers intercept, so ASan and TSan still see every block.
//
// A block past a run's limit is still given: the budget is marked as past it, and the run ends
// at its next check with the memory limit's error (no allocation throws for a run's limit;
// nothing must unwind through code that cannot stop there).
#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "script/limits.h"

namespace vesk::script {
namespace {

void* AllocateCounted(size_t size, size_t align) noexcept {
  void* block = nullptr;
  if (align <= alignof(std::max_align_t)) {
    block = std::malloc(size);
  } else if (::posix_memalign(&block, align, size) != 0) {
    block = nullptr;
  }
  if (block == nullptr) return nullptr;
  if (ScriptMemoryBudget* budget = internal::active_script_memory) [[unlikely]] {
    budget->NoteBlock(block, ::malloc_usable_size(block));
  }
  return block;
}

void ReleaseCounted(void* block) noexcept {
  if (block == nullptr) return;
  if (ScriptMemoryBudget* budget = internal::active_script_memory) [[unlikely]] {
    budget->ForgetBlock(block);
  }
  std::free(block);
}

void* AllocateCountedOrThrow(size_t size, size_t align) {
  if (size == 0) size = 1;
  for (;;) {
    if (void* block = AllocateCounted(size, align)) return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* AllocateCountedOrNull(size_t size, size_t align) noexcept {
  try {
    return AllocateCountedOrThrow(size, align);
  } catch (...) {
    return nullptr;
  }
}

constexpr size_t kPlainBlockAlign = alignof(std::max_align_t);

}  // namespace
}  // namespace vesk::script

void* operator new(std::size_t size) {
  return vesk::script::AllocateCountedOrThrow(size, vesk::script::kPlainBlockAlign);
}
void* operator new[](std::size_t size) {
  return vesk::script::AllocateCountedOrThrow(size, vesk::script::kPlainBlockAlign);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return vesk::script::AllocateCountedOrNull(size, vesk::script::kPlainBlockAlign);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return vesk::script::AllocateCountedOrNull(size, vesk::script::kPlainBlockAlign);
}
void* operator new(std::size_t size, std::align_val_t align) {
  return vesk::script::AllocateCountedOrThrow(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return vesk::script::AllocateCountedOrThrow(size, static_cast<std::size_t>(align));
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return vesk::script::AllocateCountedOrNull(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return vesk::script::AllocateCountedOrNull(size, static_cast<std::size_t>(align));
}

void operator delete(void* block) noexcept { vesk::script::ReleaseCounted(block); }
void operator delete[](void* block) noexcept { vesk::script::ReleaseCounted(block); }
void operator delete(void* block, std::size_t) noexcept { vesk::script::ReleaseCounted(block); }
void operator delete[](void* block, std::size_t) noexcept { vesk::script::ReleaseCounted(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept {
  vesk::script::ReleaseCounted(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  vesk::script::ReleaseCounted(block);
}
void operator delete(void* block, std::align_val_t) noexcept {
  vesk::script::ReleaseCounted(block);
}
void operator delete[](void* block, std::align_val_t) noexcept {
  vesk::script::ReleaseCounted(block);
}
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
  vesk::script::ReleaseCounted(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
  vesk::script::ReleaseCounted(block);
}
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  vesk::script::ReleaseCounted(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  vesk::script::ReleaseCounted(block);
}
