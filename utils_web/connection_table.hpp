#pragma once
// The open connections of a server, counted against a cap and against each
// client address's share of it. A connection that waits on its client (for a
// request or the rest of one, for it to read an answer, for a WebSocket
// client's next message) may give way to a newcomer; one whose request the
// server is still working on (its handler runs) is kept.
//
// While places are free, every newcomer gets one, whatever its address holds:
// many clients may share one address (a reverse proxy). Only when the server
// is full do the shares decide who gives way: a newcomer from an address that
// holds its whole share takes the place of that address's connection that has
// waited longest; any other newcomer takes one from the address holding the
// most places, its longest waiting connection. So one client that opens many
// connections and then stalls, whether sending or reading, only ever
// competes with itself, and a request from anyone else is still read.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/intrusive/list.hpp>

namespace boost::asio::ip {
class address;
}

namespace utils_web {

class ConnectionTable {
 private:
  struct Places;

 public:
  // A client address as the table counts it (see clientAddressKey).
  using Address = std::array<unsigned char, 16>;

  // One open connection; lives as long as the connection is served.
  class Entry {
   public:
    // Takes one of the places of `address`; a new connection waits.
    Entry(ConnectionTable& table, const Address& address);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // `close` ends the connection; the table calls it at most once, when the
    // connection gives way to a newcomer.
    void setClose(std::function<void()> close) { close_ = std::move(close); }
    // Waits on its client: for a request or the rest of one, for it to read
    // an answer, or (a WebSocket) for its next message. May give way; the
    // longest waiting of an address first, so one that is waiting already
    // keeps its turn.
    void waiting();
    // The whole request came and the server works on it: kept.
    void serving();
    // True once the connection has given way; it holds no place any more.
    bool evicted() const { return evicted_; }

   private:
    friend class ConnectionTable;
    ConnectionTable* table_;
    Address address_;
    Places* places_;
    std::function<void()> close_;
    std::uint64_t waiting_since_ = 0;
    bool evicted_ = false;
    boost::intrusive::list_member_hook<> waiting_hook_;
  };

  enum class Admission {
    Admitted,     // a place is free (one may have been freed for it)
    AddressFull,  // full, and every place of the newcomer's address, which holds its share, is serving
    TableFull,    // full, and every place is serving
  };
  struct Room {
    Admission admission = Admission::Admitted;
    // The address whose connection gave way, when one did.
    std::optional<Address> gave_way;
  };

  ConnectionTable() = default;
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;
  ~ConnectionTable();

  // Frees a place for a newcomer from `address` when the table holds `cap`
  // connections already; `per_address` is each address's share of them.
  // Admitted means an Entry for it fits now.
  Room makeRoom(const Address& address, std::size_t cap, std::size_t per_address);

  // Connections counted against the cap (one that gave way no longer counts).
  std::size_t open() const { return open_; }
  // Of them, those that may give way.
  std::size_t waiting() const { return waiting_; }
  // The places `address` holds.
  std::size_t heldBy(const Address& address) const;

 private:
  struct AddressHash {
    std::size_t operator()(const Address& address) const;
  };
  using WaitingList = boost::intrusive::list<
      Entry, boost::intrusive::member_hook<Entry, boost::intrusive::list_member_hook<>, &Entry::waiting_hook_>>;
  struct Places {
    std::size_t held = 0;
    WaitingList waiting;  // longest waiting first
  };

  void evict(Entry& entry);
  void release(Entry& entry);

  std::unordered_map<Address, Places, AddressHash> addresses_;
  std::size_t open_ = 0;
  std::size_t waiting_ = 0;
  std::uint64_t clock_ = 0;
};

// How the table counts a client: by its /64 prefix for an IPv6 address (what
// one host or one network is given: the host picks the rest as it likes), by
// the whole address where a /64 is not one host's or one network's own:
// link-local (every link's is fe80::/64), ::/64 (IPv4 addresses in IPv6
// form, an IPv4 client's being exactly its IPv4 address), and the
// translators' prefixes whose low bits name the client (NAT64 64:ff9b::/32,
// Teredo 2001::/32).
ConnectionTable::Address clientAddressKey(const boost::asio::ip::address& address);
// "192.0.2.7", "fe80::2", or "2001:db8::/64" for an IPv6 prefix.
std::string clientAddressText(const ConnectionTable::Address& address);

// The most connections a process with `open_files` descriptors may hold, with
// room kept for its own files, commands and outgoing connections, and for the
// short-lived sockets that carry a refusal.
std::size_t connectionCapForOpenFiles(std::size_t open_files);

// connectionCapForOpenFiles of the process's soft open-files limit now.
std::size_t connectionCapFromLimit();

}  // namespace utils_web
