#pragma once
// The open connections of a server, counted against a cap, and the idle ones
// among them in the order they fell idle, so that a newcomer can take the
// place of the connection that has waited longest for a request.
#include <cstddef>
#include <functional>

#include <boost/intrusive/list.hpp>

namespace utils_web {

class ConnectionTable {
 public:
  // One open connection; lives as long as the connection is served.
  class Entry {
   public:
    // `close` ends the connection; the table calls it at most once, when it
    // needs the place of this connection while it is idle.
    Entry(ConnectionTable& table, std::function<void()> close);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // Waiting for the first byte of a request: may be closed to admit a newcomer.
    void idle();
    // Reading, serving or answering a request (or upgraded): kept.
    void busy();
    // True once the table has closed this connection for a newcomer.
    bool evicted() const { return evicted_; }

   private:
    friend class ConnectionTable;
    ConnectionTable* table_;
    std::function<void()> close_;
    bool evicted_ = false;
    boost::intrusive::list_member_hook<> idle_hook_;
  };

  ConnectionTable() = default;
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;
  ~ConnectionTable();

  // Connections counted against the cap (an evicted one no longer counts).
  std::size_t open() const { return open_; }
  std::size_t idle() const { return idle_.size(); }

  // True when one more connection fits under `cap`, after closing the
  // longest-idle connection if the table is full; false when every place is
  // held by a busy connection.
  bool makeRoom(std::size_t cap);

 private:
  using IdleList = boost::intrusive::list<
      Entry, boost::intrusive::member_hook<Entry, boost::intrusive::list_member_hook<>, &Entry::idle_hook_>>;
  IdleList idle_;
  std::size_t open_ = 0;
};

// The most connections a process with `open_files` descriptors may hold, with
// room kept for its own files, commands and outgoing connections, and for the
// short-lived sockets that carry a refusal.
std::size_t connectionCapForOpenFiles(std::size_t open_files);

// connectionCapForOpenFiles of the process's soft open-files limit now.
std::size_t connectionCapFromLimit();

}  // namespace utils_web
