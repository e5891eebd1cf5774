#include "utils_web/connection_table.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace utils_web {

ConnectionTable::Entry::Entry(ConnectionTable& table, std::function<void()> close)
    : table_(&table), close_(std::move(close)) {
  ++table_->open_;
}

ConnectionTable::Entry::~Entry() {
  busy();
  if (!evicted_) --table_->open_;
}

void ConnectionTable::Entry::idle() {
  if (!idle_hook_.is_linked() && !evicted_) table_->idle_.push_back(*this);
}

void ConnectionTable::Entry::busy() {
  if (idle_hook_.is_linked()) table_->idle_.erase(table_->idle_.iterator_to(*this));
}

ConnectionTable::~ConnectionTable() { idle_.clear(); }

bool ConnectionTable::makeRoom(std::size_t cap) {
  if (open_ < cap) return true;
  if (idle_.empty()) return false;
  Entry& oldest = idle_.front();
  idle_.pop_front();
  oldest.evicted_ = true;
  --open_;
  // The close only cancels the connection's pending read: its coroutine ends
  // later, but its place is free from now on.
  if (oldest.close_) oldest.close_();
  return true;
}

std::size_t connectionCapForOpenFiles(std::size_t open_files) {
  // A quarter of the descriptors, at least 64 and at most 1024 of them, stay
  // free; on very small limits half of them.
  const std::size_t reserve = std::min(std::clamp<std::size_t>(open_files / 4, 64, 1024), open_files / 2);
  return std::max<std::size_t>(open_files - reserve, 1);
}

std::size_t connectionCapFromLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return connectionCapForOpenFiles(1 << 20);
  }
  return connectionCapForOpenFiles(static_cast<std::size_t>(limit.rlim_cur));
}

}  // namespace utils_web
