// The messaging context of a process and the sending side: one receiving channel named after
// the own client type, read by one receive task that filters packets and hands each accepted
// message to its handler, and each accepted query to its answerer, on a detached thread of
// its own; one-way sends, client liveness, and queries answered on a private channel.
//
// Threads: InitIpcOnce and IpcShutdown run once, on the thread that starts and stops the
// program. Registration, IpcSend, IsClientAlive and queries may be called from any thread at
// any time. Each accepted message or query runs on a detached thread (threads are kept a
// while for later ones, since starting one costs more than a whole delivery), at most
// HandlerThreads::kMaxThreads of them at once; the packets of one sender run one after
// another in the order sent (SenderStrands), those of different senders in parallel, and the
// receive task reads on meanwhile, so one sender's slow handlers hold up no other sender.
// What waits for a sender's handlers is bounded: over the caps, that sender's newest packets
// are dropped and counted (backlog_drops). Handlers are not waited for at shut-down, and an
// exception they throw ends only that handler. The context lives until the process ends.
// Nothing here writes the program log; a backlog's drops are noted on the standard error
// stream, as the transport's diagnostics are.
//
// Ownership: the context keeps the channel of each addressee it sends to open between sends
// (opening the fourteen objects of a channel costs more than the send itself); a channel is
// closed when a send on it finds no receiver, and all of them at shut-down. In the same way a
// process keeps its queries' answer channels (a query takes one, and hands it back once
// answered) and the answer channels of the latest few processes that queried it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/mutex/held_mutex.h"
#include "src/ipc/client_type.h"
#include "src/ipc/ipc_packet.h"
#include "src/ipc/quality_monitor.h"
#include "src/ipc/shm_channel.h"

namespace ipc {

// Waits the layer uses; the defaults are the product's, tests shorten them.
struct IpcTimings {
  int64_t receive_timeout_ms = 2000;  // one receive of the receive task
  int64_t shutdown_wait_ms = 4000;    // shut-down's wait for the receive task
  int64_t query_receive_ms = 1000;    // one receive of a query's private channel
  int64_t lock_wait_ms = 500;         // a lock of another process, at most (SetLockWaitMs)
};

// Packets and answers travel as compact JSON text with a NUL. Sending is thread-safe;
// receiving happens on one thread at a time.
class IpcChannel {
 public:
  enum class Role { kReceiver, kSender };
  IpcChannel(const std::string& name, bool global, Role role);
  ~IpcChannel();
  IpcChannel(const IpcChannel&) = delete;
  IpcChannel& operator=(const IpcChannel&) = delete;

  bool connected() const { return connected_; }
  bool global() const { return global_; }
  bool Send(const std::string& bytes);
  std::optional<RecvBuffer> Recv(int64_t timeout_ms);
  // Connects again after a forced push dropped this receiver.
  bool Reconnect();
  ShmChannel* channel() { return channel_.get(); }

 private:
  std::unique_ptr<ShmChannel> channel_;
  bool global_ = false;
  bool named_ = false;
  bool connected_ = false;
};

struct IpcHandlerEntry {
  int32_t id = 0;
  std::function<bool(IpcPacketPtr)> on_message;                     // message handlers
  std::function<nlohmann::json(const nlohmann::json&)> on_query;    // query answerers
};

// Runs each task on a thread of its own: an idle thread kept from an earlier task, or a new
// detached one while fewer than kMaxThreads exist. At the limit, Run waits until a thread is
// free, TryRun refuses at once, and Post puts the task in line for the next thread that
// finishes its task (first in, first out), so the caller never waits. The receive task is one
// of these threads; it only ever uses TryRun and Post, so it reads on while every thread is
// busy. A thread that ends a task looks out for the next one a moment before it waits (as a
// channel receiver does); idle threads end after a while without work.
class HandlerThreads {
 public:
  static constexpr size_t kMaxThreads = 32;
  static HandlerThreads& Instance();
  // False (the task is not run) when `stop` was set while waiting for a thread, or no thread
  // could be started.
  bool Run(std::function<void()> task, const std::atomic<bool>* stop = nullptr);
  // False (the task is not run) when every thread is busy or none could be started.
  bool TryRun(std::function<void()> task);
  // False (the task is not run) only when no thread could be started.
  bool Post(std::function<void()> task);
  // True when tasks wait in line for a thread: `task` is taken and goes to the back of the
  // line, and the caller, a task itself, is to return, so its thread serves the line's first.
  bool YieldTo(std::function<void()>& task);
  // Threads that exist now, busy or idle.
  size_t threads() const;

 private:
  enum class AtLimit { kWait, kRefuse, kLine };
  bool Start(std::function<void()>& task, AtLimit at_limit, const std::atomic<bool>* stop);
  void Work(std::function<void()> task);
  // The next task for a thread that is free; false when none came for a long while.
  bool Next(std::function<void()>& task);
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable room_;  // a thread became free or ended
  // Guarded by mu_: tasks for free threads, and beyond those the line (tasks posted while
  // every thread was busy).
  std::deque<std::function<void()>> tasks_;
  // Guarded by mu_: threads without a task, and of those the ones looking out for one.
  size_t free_ = 0, polling_ = 0;
  size_t threads_ = 0;  // guarded by mu_
};

class IpcMsgHandler {
 public:
  // False (the earlier entry stays) when the number is taken.
  bool Register(const IpcHandlerEntry& entry);
  // Runs what the packet asks for (Accept) on a thread of its own.
  void Dispatch(const IpcPacketPtr& packet);
  // The filters and the registries: the packet's handler or, for a query, its answer, to be
  // run; none when the packet is dropped.
  std::function<void()> Accept(const IpcPacketPtr& packet);

 private:
  std::mutex mu_;
  std::map<int32_t, IpcHandlerEntry> entries_;
};

class IpcQueryResponser {
 public:
  bool Register(const IpcHandlerEntry& entry);
  void Respond(const IpcPacketPtr& packet);
  // The answer to the query, to be run; none when nobody answers it.
  std::function<void()> Accept(const IpcPacketPtr& packet);
  static void AnswerQuery(const IpcHandlerEntry& entry, const IpcPacketPtr& packet, const nlohmann::json& arg);

 private:
  std::mutex mu_;
  std::map<int32_t, IpcHandlerEntry> entries_;
};

// Handlers in the order each sender sent: the packets of one sender (its client type and
// process) run one after another, each once the one before it has returned; different
// senders' packets run in parallel. The thread that runs a sender's packet goes on with those
// of that sender that arrive meanwhile (its backlog); when other senders' packets wait in
// line for a thread, it hands the rest of its backlog to the back of that line after each
// packet, so a busy sender holds a thread for one handler at a time, not for its backlog.
//
// Entering a packet never waits, so one sender's slow handlers never hold up the reading of
// another's packets. Memory stays bounded by caps on the backlogs (the packet running is not
// counted; sizes are the packets' wire texts): one sender's backlog holds at most
// sender_packets packets and sender_bytes bytes, all backlogs together packets and bytes.
// What goes over a cap is dropped, never run, and counted: a packet over its own sender's cap
// is dropped itself; one that only the common cap refuses takes room from the sender with
// the largest backlog in bytes, whose newest waiting packets are dropped (the packet itself
// when its sender is that one). So a sender loses only packets of its own and only while its
// backlog is the largest, and those it loses are always its newest, so the ones run keep the
// order sent. The first drop of a sender's backlog writes one line to the standard error
// stream; the next comes only after its backlog has emptied.
//
// Shared (shared_from_this) by the receive task and the threads that run handlers, which may
// outlive the receiver.
class SenderStrands : public std::enable_shared_from_this<SenderStrands> {
 public:
  using Key = std::pair<int32_t, uint64_t>;  // the sender's client type and process id
  static constexpr size_t kMaxQueuedPerSender = 1024;
  static constexpr size_t kMaxQueuedBytesPerSender = size_t{16} << 20;
  static constexpr size_t kMaxQueued = 4096;
  static constexpr size_t kMaxQueuedBytes = size_t{64} << 20;
  struct Caps {
    size_t sender_packets = kMaxQueuedPerSender;
    size_t sender_bytes = kMaxQueuedBytesPerSender;
    size_t packets = kMaxQueued;
    size_t bytes = kMaxQueuedBytes;
  };
  struct Entry {
    bool run = false;    // the caller is to run the task now (Run): no packet of the sender runs
    size_t dropped = 0;  // packets dropped to make room (maybe the task itself)
  };
  SenderStrands();
  explicit SenderStrands(const Caps& caps) : caps_(caps) {}
  // Takes `task` into the sender's backlog, or leaves it to the caller (run) when no packet
  // of the sender runs or waits.
  Entry Enter(const Key& key, std::function<void()>& task, size_t bytes);
  // Runs `task`, then the sender's backlog, until none is left.
  void Run(const Key& key, std::function<void()> task);
  // Packets waiting in backlogs now.
  size_t queued() const;

 private:
  struct Waiting {
    std::function<void()> task;
    size_t bytes = 0;
  };
  struct Strand {
    std::deque<Waiting> backlog;
    size_t bytes = 0;
    bool dropping = false;  // a drop was reported since the backlog last emptied
  };
  // Drops the newest waiting packet of the strand; mu_ held.
  void DropNewestLocked(const Key& key, Strand& strand);
  // A packet of the strand's sender was dropped: the first since its backlog emptied says so.
  void NoteDropLocked(const Key& key, Strand& strand);
  const Caps caps_;
  mutable std::mutex mu_;
  std::map<Key, Strand> running_;  // guarded by mu_: senders with a packet running or in line
  size_t queued_ = 0;              // guarded by mu_
  size_t queued_bytes_ = 0;        // guarded by mu_
};

// The receive task. It runs on one thread at a time, but not always the same one: when a
// packet is accepted and no packet of its sender is being handled, the task goes on on
// another thread (one of HandlerThreads) and the thread that read the packet runs its
// handler, so a handler starts without waiting for a thread to wake, and receiving goes on
// meanwhile. With every thread busy, the handler waits in line for one (HandlerThreads::Post)
// and the task reads on where it is. A packet whose sender's handler still runs waits for it
// in the sender's backlog (SenderStrands). The task never waits for a handler or a thread:
// a process that stopped reading its channel would be dropped from it by the next sender to
// find it full, and would lose the packets of every sender.
class IpcReceiver {
 public:
  explicit IpcReceiver(int32_t own_type);
  // Waits for the receive task, then disconnects and closes the channel.
  ~IpcReceiver();
  // False when the receive task cannot be had (an unknown type, no thread for it).
  bool Start();
  // Wakes the receive task at once (it then sees the stop flag).
  void Interrupt();
  bool running() const;
  // True when the task ended within timeout_ms.
  bool WaitFinished(int64_t timeout_ms);

 private:
  void Run();
  int32_t own_type_;
  std::unique_ptr<IpcChannel> channel_;
  std::shared_ptr<SenderStrands> strands_ = std::make_shared<SenderStrands>();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;   // guarded by mu_
  bool finished_ = false;  // guarded by mu_
};

class IpcContext {
 public:
  static IpcContext& Instance();

  int32_t own_type() const { return own_type_.load(); }
  bool stopped() const { return stop_.load(); }
  IpcMsgHandler& handlers() { return *handlers_; }
  IpcQueryResponser& responders() { return *responders_; }
  IpcQualityMonitor& monitor() { return *monitor_; }

  IpcTimings timings() const;
  void SetTimings(const IpcTimings& t);
  // HKCU key under which the delivery statistics are kept (the product's base key).
  void SetStatsRegistryKey(const std::string& key);
  std::string stats_registry_key() const;
  // Diagnostic tools (the test peer) see every packet the receive task reads, before the
  // filters; the observer runs on the receive task.
  void SetPacketObserver(std::function<void(const IpcPacket&)> observer);
  std::function<void(const IpcPacket&)> packet_observer() const;
  // How often the receive task found itself dropped by a full channel (it had missed
  // packets) and connected again.
  uint64_t receiver_drops() const { return receiver_drops_.load(); }
  // Accepted packets dropped unhandled because their sender's backlog was over its cap
  // (SenderStrands): their sends counted as successful.
  uint64_t backlog_drops() const { return backlog_drops_.load(); }

  // The open channel to `name` in a namespace for sending, opened on first use (null after
  // shut-down began); Forget closes it once no send uses it any more.
  std::shared_ptr<IpcChannel> SenderChannel(const std::string& name, bool global);
  void ForgetSenderChannel(const std::string& name, bool global, const std::shared_ptr<IpcChannel>& channel);

  // A query's private channel, listening: one of this process's answer channels that an
  // earlier query left clean, or a new one under a new name. Opening one costs more than the
  // whole round trip, so a query hands its channel back when it got its answer (and nothing
  // else can still come on it); one whose query went without an answer is closed, as a late
  // answer could still arrive on it.
  struct AnswerChannel {
    std::string name;
    bool global = false;
    std::unique_ptr<IpcChannel> channel;
  };
  AnswerChannel TakeAnswerChannel(bool global);
  void ReturnAnswerChannel(AnswerChannel channel);
  // The channel on which to answer a querier, kept open for its next queries (a few of the
  // latest queriers' channels are kept).
  std::shared_ptr<IpcChannel> ReplyChannel(const std::string& name, bool global);
  void ForgetReplyChannel(const std::string& name, bool global, const std::shared_ptr<IpcChannel>& channel);

 private:
  friend bool InitIpcOnce(int32_t own_type);
  friend void IpcShutdown(bool save_stats);
  friend void IpcResetForTesting();
  friend class IpcReceiver;
  IpcContext();
  // Drops the channels kept for another machine root (tests); senders_mu_ held.
  void UseRootLocked(const std::string& root);

  std::atomic<int32_t> own_type_{0};
  std::atomic<bool> stop_{false};
  std::once_flag init_once_;
  std::once_flag shutdown_once_;
  platform::HeldMutex running_mutex_;
  std::shared_ptr<IpcMsgHandler> handlers_;
  std::shared_ptr<IpcQueryResponser> responders_;
  std::unique_ptr<IpcReceiver> receiver_;
  std::shared_ptr<IpcQualityMonitor> monitor_;
  mutable std::mutex settings_mu_;
  IpcTimings timings_;
  std::string stats_key_ = "SOFTWARE\\Veltrix\\Morvane";
  std::function<void(const IpcPacket&)> observer_;
  std::atomic<uint64_t> receiver_drops_{0};
  std::atomic<uint64_t> backlog_drops_{0};
  std::mutex senders_mu_;
  std::string senders_root_;  // guarded by senders_mu_: the machine the channels belong to
  std::map<std::pair<std::string, bool>, std::shared_ptr<IpcChannel>> senders_;  // guarded by senders_mu_
  std::vector<AnswerChannel> idle_answers_;  // guarded by senders_mu_
  // Guarded by senders_mu_: latest first.
  std::deque<std::pair<std::pair<std::string, bool>, std::shared_ptr<IpcChannel>>> replies_;
};

// Starts messaging as `own_type` once per process: the receive task and the running mutex.
// False when no receive task runs (no thread could be had for it): nothing sent to this
// process is heard, while sending still works.
bool InitIpcOnce(int32_t own_type);
inline bool InitIpcOnce(IpcContext&, int32_t own_type) { return InitIpcOnce(own_type); }
// Stops messaging once: receive task (bounded wait), running mutex, then, when asked, the
// delivery statistics are saved.
void IpcShutdown(bool save_stats);
inline void IpcShutdown(IpcContext&, bool save_stats) { IpcShutdown(save_stats); }
// Tests only: stops messaging (without saving statistics), drops the registrations and lets
// InitIpcOnce and IpcShutdown run again, so that each case of a test program run whole
// starts messaging afresh. The calling thread must be the only one using messaging.
void IpcResetForTesting();

// "{}morvane_ipc_inited_{}" with "Global\" or nothing and the type's name.
std::string IpcInitedMutexName(int32_t type, bool global);
// True when one of the filters drops the packet for this process.
bool Filtered(const IpcPacket& packet);

IpcPacketPtr MakeOwnIpcPacket(int32_t to, int32_t msg_id, nlohmann::json data, bool handle_self_ipc);

// --- Sending and queries ---

// Client types whose liveness a sender checks.
bool IsWatchedClientType(int32_t type);
bool IsClientAlive(int32_t type, bool global);
// True when the packet was written into the addressee's channel while a receiver was there.
bool IpcSend(const IpcPacketPtr& packet, std::optional<bool> global = std::nullopt);

enum IpcQueryCode : int32_t {
  kQueryAnswered = 0,
  kQuerySendFailed = 2,
  kQueryTimedOut = 3,
  kQueryStopped = 4,
  // The answerer had an answer that the transport cannot carry (longer than its largest
  // message); it says so at once with an empty answer instead.
  kQueryAnswerTooLarge = 5,
};

struct IpcQueryResult {
  int32_t code = kQueryTimedOut;
  nlohmann::json answer;  // null unless code is 0
};

IpcQueryResult IpcQuerySync(int32_t target, int32_t query_id, const nlohmann::json& arg, uint64_t timeout_ms,
                            std::optional<bool> global = std::nullopt);

class IpcQuerier {
 public:
  // Runs the query on its own thread. Dropping the future waits for the query to end.
  static std::future<std::optional<nlohmann::json>> Query(int32_t target, int32_t query_id, nlohmann::json arg,
                                                          uint64_t timeout_ms,
                                                          std::optional<bool> global = std::nullopt);
  static std::future<std::optional<nlohmann::json>> Query(int32_t target, int32_t query_id,
                                                          const QueryStopDownload& arg, uint64_t timeout_ms,
                                                          std::optional<bool> global = std::nullopt);
};

// "{}-{}": the running executable's file name and a new GUID.
std::string MakeResponseChannelName();

}  // namespace ipc
