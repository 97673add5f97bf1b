/*
 * Lends fixed-size buffers from a free list guarded by a mutex; a handle gives its buffer back
 * when destroyed or assigned over. The first take() cuts the slab into that list, and an empty
 * list means a separate allocation, which giveBack() recognises by its address. Handles hold a
 * bare pointer to their pool, so it must outlive them.
 */
#include "backend/buffer_pool.h"

#include <functional>
#include <utility>

namespace kestrova::backend {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSlab = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSlab = false;
#else
constexpr bool kSlab = true;
#endif
#else
constexpr bool kSlab = true;
#endif

}  // namespace

PooledBuffer::PooledBuffer(PooledBuffer&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), data_(std::exchange(other.data_, nullptr)) {}

PooledBuffer& PooledBuffer::operator=(PooledBuffer&& other) noexcept {
  // Without this check, a self-move would leave the handle holding a buffer already back in the
  // free list.
  if (this != &other) {
    if (data_ != nullptr) pool_->giveBack(data_);
    pool_ = std::exchange(other.pool_, nullptr);
    data_ = std::exchange(other.data_, nullptr);
  }
  return *this;
}

PooledBuffer::~PooledBuffer() {
  if (data_ != nullptr) pool_->giveBack(data_);
}

std::size_t PooledBuffer::capacity() const { return data_ != nullptr ? pool_->bufferBytes() : 0; }

BufferPool::BufferPool(std::size_t bufferBytes, std::size_t keptBuffers)
    : bufferBytes_(bufferBytes), keptBuffers_(keptBuffers) {
  free_.reserve(keptBuffers_);  // so that giving back never allocates under the lock
}

BufferPool::~BufferPool() {
  if (!kSlab) {
    for (char* data : free_) delete[] data;
  }
}

PooledBuffer BufferPool::take() {
  {
    std::lock_guard lock(mutex_);
    if (kSlab && slab_ == nullptr && keptBuffers_ > 0) {
      slab_ = std::make_unique_for_overwrite<char[]>(bufferBytes_ * keptBuffers_);
      // Pushed last to first, so the lowest block goes out first: with three kept, the order is 0,
      // 1, 2.
      for (std::size_t i = keptBuffers_; i-- > 0;) free_.push_back(slab_.get() + i * bufferBytes_);
    }
    if (!free_.empty()) {
      char* data = free_.back();
      free_.pop_back();
      return PooledBuffer(this, data);
    }
  }
  return PooledBuffer(this, new char[bufferBytes_]);
}

std::size_t BufferPool::kept() const {
  std::lock_guard lock(mutex_);
  return free_.size();
}

bool BufferPool::inSlab(const char* data) const {
  if (slab_ == nullptr) return false;
  // std::less_equal orders unrelated pointers too, which the built-in operator does not promise.
  // The slab's end is excluded.
  const std::less_equal<const char*> notAfter;
  return notAfter(slab_.get(), data) && !notAfter(slab_.get() + bufferBytes_ * keptBuffers_, data);
}

void BufferPool::giveBack(char* data) {
  {
    std::lock_guard lock(mutex_);
    // Slab blocks always fit the reserved list; without a slab, the count sets the limit.
    if (kSlab ? inSlab(data) : free_.size() < keptBuffers_) {
      free_.push_back(data);
      return;
    }
  }
  delete[] data;  // freed outside the lock
}

}  // namespace kestrova::backend
