#include "utils_web/connection_table.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/ip/address.hpp>

namespace utils_web {

ConnectionTable::Entry::Entry(ConnectionTable& table, const Address& address)
    : table_(&table), address_(address), places_(&table.addresses_[address]) {
  ++places_->held;
  ++table_->open_;
  waiting();
}

ConnectionTable::Entry::~Entry() {
  if (!evicted_) table_->release(*this);
}

void ConnectionTable::Entry::waiting() {
  if (evicted_ || waiting_hook_.is_linked()) return;
  waiting_since_ = ++table_->clock_;
  places_->waiting.push_back(*this);
  ++table_->waiting_;
}

void ConnectionTable::Entry::serving() {
  if (!waiting_hook_.is_linked()) return;
  places_->waiting.erase(places_->waiting.iterator_to(*this));
  --table_->waiting_;
}

ConnectionTable::~ConnectionTable() {
  for (auto& [address, places] : addresses_) places.waiting.clear();
}

std::size_t ConnectionTable::heldBy(const Address& address) const {
  auto it = addresses_.find(address);
  return it == addresses_.end() ? 0 : it->second.held;
}

// Gives the entry's place back; the address is forgotten with its last place.
void ConnectionTable::release(Entry& entry) {
  entry.serving();
  --open_;
  if (--entry.places_->held == 0) addresses_.erase(entry.address_);
}

void ConnectionTable::evict(Entry& entry) {
  release(entry);
  entry.evicted_ = true;
  // The close only cancels what the connection waits for: its coroutine ends
  // later, but its place is free from now on.
  if (entry.close_) entry.close_();
}

ConnectionTable::Room ConnectionTable::makeRoom(const Address& address, std::size_t cap, std::size_t per_address) {
  Room room;
  if (open_ < cap) return room;
  if (heldBy(address) >= per_address) {
    WaitingList& own = addresses_.at(address).waiting;
    if (own.empty()) return {Admission::AddressFull, std::nullopt};
    room.gave_way = address;
    evict(own.front());
    return room;
  }
  // The address holding the most places gives way; between equals, the one
  // whose connection has waited longest.
  Places* most = nullptr;
  const Address* most_address = nullptr;
  for (auto& [holder, places] : addresses_) {
    if (places.waiting.empty()) continue;
    if (!most || places.held > most->held ||
        (places.held == most->held && places.waiting.front().waiting_since_ < most->waiting.front().waiting_since_)) {
      most = &places;
      most_address = &holder;
    }
  }
  if (!most) return {Admission::TableFull, std::nullopt};
  room.gave_way = *most_address;
  evict(most->waiting.front());
  return room;
}

std::size_t ConnectionTable::AddressHash::operator()(const Address& address) const {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::memcpy(&high, address.data(), 8);
  std::memcpy(&low, address.data() + 8, 8);
  return std::hash<std::uint64_t>()(high * 0x9e3779b97f4a7c15ULL ^ low);
}

namespace {

// True when the address's /64 is not one host's or one network's own, so
// that only the whole address tells its clients apart.
bool keptWhole(const ConnectionTable::Address& bytes) {
  const bool zero_prefix = std::all_of(bytes.begin(), bytes.begin() + 8, [](unsigned char b) { return b == 0; });
  const bool link_local = bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
  const bool nat64 = bytes[0] == 0x00 && bytes[1] == 0x64 && bytes[2] == 0xff && bytes[3] == 0x9b;
  const bool teredo = bytes[0] == 0x20 && bytes[1] == 0x01 && bytes[2] == 0x00 && bytes[3] == 0x00;
  return zero_prefix || link_local || nat64 || teredo;
}

}  // namespace

ConnectionTable::Address clientAddressKey(const boost::asio::ip::address& address) {
  if (address.is_v4()) return boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, address.to_v4()).to_bytes();
  ConnectionTable::Address key = address.to_v6().to_bytes();
  if (!keptWhole(key)) std::fill(key.begin() + 8, key.end(), 0);
  return key;
}

std::string clientAddressText(const ConnectionTable::Address& address) {
  const boost::asio::ip::address_v6 v6(address);
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  return keptWhole(address) ? v6.to_string() : v6.to_string() + "/64";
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
