// The process's operator new and delete (every form), so that what a run allocates is counted
// against its memory by construction (limits.h): each block carries a small header with the id
// of the run that allocated it, and the usable size of the block is added to the budget of the
// run going on on the thread when it is allocated, and counted off when it is freed while that
// same run goes on. Blocks come from malloc, which the sanitizers intercept, so ASan and TSan
// still see every block.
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

// Stands right before the block handed out: what the run's id is, and how far back the block
// malloc gave starts.
struct alignas(16) CountedBlockHeader {
  uint64_t offset;
  uint32_t budget;
  uint32_t unused;
};
static_assert(sizeof(CountedBlockHeader) == 16);

void* AllocateCounted(size_t size, size_t align) noexcept {
  const size_t head = align <= sizeof(CountedBlockHeader) ? sizeof(CountedBlockHeader) : align;
  if (size > SIZE_MAX - 2 * head) return nullptr;
  // aligned_alloc also where malloc's own alignment would do: a sanitizer's malloc need not
  // give the 16 bytes the header keeps for the block.
  void* base = std::aligned_alloc(head, (size + 2 * head - 1) / head * head);
  if (base == nullptr) return nullptr;
  char* block = static_cast<char*>(base) + head;
  CountedBlockHeader* header = reinterpret_cast<CountedBlockHeader*>(block) - 1;
  header->offset = head;
  header->budget = 0;
  if (ScriptMemoryBudget* budget = internal::active_script_memory) {
    header->budget = budget->id;
    budget->Add(::malloc_usable_size(base));
  }
  return block;
}

void ReleaseCounted(void* block) noexcept {
  if (block == nullptr) return;
  const CountedBlockHeader* header = static_cast<const CountedBlockHeader*>(block) - 1;
  char* base = static_cast<char*>(block) - header->offset;
  if (header->budget != 0) {
    ScriptMemoryBudget* budget = internal::active_script_memory;
    if (budget != nullptr && budget->id == header->budget) {
      budget->Remove(::malloc_usable_size(base));
    }
  }
  std::free(base);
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
