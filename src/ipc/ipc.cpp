#include "src/ipc/ipc.h"

#include <string.h>
#include <new>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/core/machine.h"
#include "platform/core/thread.h"
#include "platform/process/process.h"
#include "platform/resources/resources.h"
#include "src/base/process/strings.h"
#include "src/base/text/json.h"
#include "src/ipc/chunk_storage.h"

namespace ipc {
namespace {

using json = nlohmann::json;

uint64_t NowMillis() { return NowMicros() / 1000; }

// How long a handler thread waits for another task before it ends, and how often it looks
// for one before it waits.
constexpr auto kHandlerThreadIdle = std::chrono::seconds(20);
constexpr int kHandlerThreadPolls = 32;

// The text of a received message: its bytes before the first NUL.
std::string TextOf(RecvBuffer& buffer) {
  std::string text = buffer.Take();
  text.resize(::strnlen(text.data(), text.size()));
  return text;
}

std::string ExecutableFileName() {
  std::string path = platform::ModuleFilePath();
  size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

// --- IpcChannel ---

IpcChannel::IpcChannel(const std::string& name, bool global, Role role) : global_(global), named_(!name.empty()) {
  if (!named_) return;
  channel_ = std::make_unique<ShmChannel>(name, global);
  connected_ = role == Role::kReceiver ? channel_->ConnectReceiver() : channel_->ConnectSender();
}

IpcChannel::~IpcChannel() {
  if (channel_) channel_->Disconnect();
}

bool IpcChannel::Send(const std::string& bytes) { return channel_ && channel_->Send(bytes.data(), bytes.size()); }

std::optional<RecvBuffer> IpcChannel::Recv(int64_t timeout_ms) {
  if (!channel_) return std::nullopt;
  return channel_->Recv(timeout_ms);
}

bool IpcChannel::Reconnect() {
  if (!channel_) return false;
  connected_ = channel_->ConnectReceiver();
  return connected_;
}

// --- Handler threads ---

HandlerThreads& HandlerThreads::Instance() {
  static auto* threads = new HandlerThreads();  // idle threads wait on it to the process's end
  return *threads;
}

bool HandlerThreads::Run(std::function<void()> task, const std::atomic<bool>* stop) {
  return Start(task, AtLimit::kWait, stop);
}

bool HandlerThreads::TryRun(std::function<void()> task) { return Start(task, AtLimit::kRefuse, nullptr); }

bool HandlerThreads::Post(std::function<void()> task) { return Start(task, AtLimit::kLine, nullptr); }

bool HandlerThreads::Start(std::function<void()>& task, AtLimit at_limit, const std::atomic<bool>* stop) {
  {
    std::unique_lock lk(mu_);
    for (;;) {
      // Tasks beyond the free threads are in line; a free thread beyond those takes this one.
      if (free_ > tasks_.size() || (threads_ >= kMaxThreads && at_limit == AtLimit::kLine)) {
        tasks_.push_back(std::move(task));
        if (polling_ < tasks_.size()) cv_.notify_one();
        return true;
      }
      if (threads_ < kMaxThreads) break;
      if (at_limit == AtLimit::kRefuse || (stop && stop->load())) return false;
      // A slice at a time, so a stop set meanwhile is seen.
      room_.wait_for(lk, std::chrono::milliseconds(20));
    }
    ++threads_;
  }
  if (platform::TryStartDetached("ipc.handler", [this, task = std::move(task)]() mutable { Work(std::move(task)); })) {
    std::lock_guard lk(mu_);
    --threads_;
    room_.notify_one();
    return false;
  }
  return true;
}

bool HandlerThreads::YieldTo(std::function<void()>& task) {
  std::lock_guard lk(mu_);
  if (tasks_.size() <= free_) return false;
  tasks_.push_back(std::move(task));
  return true;
}

size_t HandlerThreads::threads() const {
  std::lock_guard lk(mu_);
  return threads_;
}

bool HandlerThreads::Next(std::function<void()>& task) {
  std::unique_lock lk(mu_);
  ++polling_;
  for (int i = 0; i < kHandlerThreadPolls && tasks_.empty(); ++i) {
    lk.unlock();
    std::this_thread::yield();
    lk.lock();
  }
  --polling_;
  if (tasks_.empty() && !cv_.wait_for(lk, kHandlerThreadIdle, [&] { return !tasks_.empty(); })) {
    --free_;
    --threads_;
    room_.notify_one();
    return false;
  }
  task = std::move(tasks_.front());
  tasks_.pop_front();
  --free_;
  return true;
}

void HandlerThreads::Work(std::function<void()> task) {
  do {
    // A handler that throws ends its own task, never the process.
    try {
      task();
    } catch (...) {
    }
    task = nullptr;
    {
      std::lock_guard lk(mu_);
      ++free_;
    }
    room_.notify_one();
  } while (Next(task));
}

// --- Handlers ---

bool IpcMsgHandler::Register(const IpcHandlerEntry& entry) {
  std::lock_guard lk(mu_);
  return entries_.emplace(entry.id, entry).second;
}

bool IpcQueryResponser::Register(const IpcHandlerEntry& entry) {
  std::lock_guard lk(mu_);
  return entries_.emplace(entry.id, entry).second;
}

bool Filtered(const IpcPacket& p) {
  const uint64_t pid = platform::CurrentProcessId();
  if (p.to != IpcContext::Instance().own_type()) return true;                  // "Target client not matched."
  if (!p.to_process_id || (*p.to_process_id != 0 && *p.to_process_id != pid)) return true;  // "Target pid not matched."
  if (!(p.handle_self_ipc && *p.handle_self_ipc) && p.from_process_id.value_or(0) == pid) return true;  // "Skip self ipc message."
  return false;
}

void IpcMsgHandler::Dispatch(const IpcPacketPtr& packet) {
  if (auto work = Accept(packet)) HandlerThreads::Instance().Run(std::move(work));
}

std::function<void()> IpcMsgHandler::Accept(const IpcPacketPtr& packet) {
  if (!packet || Filtered(*packet)) return nullptr;
  if (packet->response_channel && !packet->response_channel->empty())
    return IpcContext::Instance().responders().Accept(packet);
  IpcHandlerEntry entry;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(packet->msg_id);
    if (it == entries_.end() || !it->second.on_message) return nullptr;
    entry = it->second;
  }
  return [entry = std::move(entry), packet] { entry.on_message(packet); };
}

void IpcQueryResponser::Respond(const IpcPacketPtr& packet) {
  if (auto work = Accept(packet)) HandlerThreads::Instance().Run(std::move(work));
}

std::function<void()> IpcQueryResponser::Accept(const IpcPacketPtr& packet) {
  auto request = QueryRequestFromJson(packet->data);
  if (!request) return nullptr;
  IpcHandlerEntry entry;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(request->query_id);
    if (it == entries_.end() || !it->second.on_query) return nullptr;
    entry = it->second;
  }
  return [entry = std::move(entry), packet, arg = std::move(request->data)] { AnswerQuery(entry, packet, arg); };
}

void IpcQueryResponser::AnswerQuery(const IpcHandlerEntry& entry, const IpcPacketPtr& packet, const json& arg) {
  IpcContext& ctx = IpcContext::Instance();
  bool global = packet->uac.value_or(true);
  std::string name = packet->response_channel.value_or("");
  if (name.empty() || ctx.stopped()) return;
  auto channel = ctx.ReplyChannel(name, global);
  json answer = entry.on_query(arg);
  std::string text = base::DumpJson(answer);
  text.push_back('\0');
  // An answer the channel cannot carry would leave the querier waiting out its time-out; an
  // empty one tells it at once.
  if (text.size() > kMaxMessageSize) text.assign(1, '\0');
  // The querier no longer listens there: its channel is not kept.
  if (!channel->Send(text)) ctx.ForgetReplyChannel(name, global, channel);
}

// --- Sender strands ---

SenderStrands::SenderStrands() : caps_(Caps{}) {}

SenderStrands::Entry SenderStrands::Enter(const Key& key, std::function<void()>& task, size_t bytes) {
  std::lock_guard lk(mu_);
  auto [it, first] = running_.try_emplace(key);
  if (first) return {true, 0};
  Strand& strand = it->second;
  Entry entry;
  auto refuse = [&] {
    NoteDropLocked(key, strand);
    task = nullptr;
    ++entry.dropped;
    return entry;
  };
  if (strand.backlog.size() >= caps_.sender_packets || strand.bytes + bytes > caps_.sender_bytes) return refuse();
  while (queued_ >= caps_.packets || queued_bytes_ + bytes > caps_.bytes) {
    // The largest backlog gives; a tie goes against this sender.
    auto largest = it;
    for (auto o = running_.begin(); o != running_.end(); ++o)
      if (o->second.bytes > largest->second.bytes) largest = o;
    if (largest == it) return refuse();
    DropNewestLocked(largest->first, largest->second);
    ++entry.dropped;
  }
  strand.backlog.push_back({std::move(task), bytes});
  strand.bytes += bytes;
  ++queued_;
  queued_bytes_ += bytes;
  return entry;
}

void SenderStrands::DropNewestLocked(const Key& key, Strand& strand) {
  Waiting newest = std::move(strand.backlog.back());
  strand.backlog.pop_back();
  strand.bytes -= newest.bytes;
  --queued_;
  queued_bytes_ -= newest.bytes;
  NoteDropLocked(key, strand);
}

void SenderStrands::NoteDropLocked(const Key& key, Strand& strand) {
  if (strand.dropping) return;
  strand.dropping = true;
  std::fprintf(stderr, "ipc: sender %d/%llu is %zu packets (%zu bytes) behind; its newest are dropped until it catches up\n",
               key.first, static_cast<unsigned long long>(key.second), strand.backlog.size(), strand.bytes);
}

void SenderStrands::Run(const Key& key, std::function<void()> task) {
  for (;;) {
    // A handler that throws ends its own packet only.
    try {
      task();
    } catch (...) {
    }
    task = nullptr;
    {
      std::lock_guard lk(mu_);
      auto it = running_.find(key);
      if (it == running_.end()) return;
      Strand& strand = it->second;
      if (strand.backlog.empty()) {
        running_.erase(it);
        return;
      }
      Waiting next = std::move(strand.backlog.front());
      strand.backlog.pop_front();
      strand.bytes -= next.bytes;
      --queued_;
      queued_bytes_ -= next.bytes;
      if (strand.backlog.empty()) strand.dropping = false;
      task = std::move(next.task);
    }
    // Other senders wait in line for a thread: this one's next packet goes behind them (the
    // sender's entry stays, so what it sends meanwhile still queues behind that packet).
    std::function<void()> rest = [self = shared_from_this(), key, task]() mutable { self->Run(key, std::move(task)); };
    if (HandlerThreads::Instance().YieldTo(rest)) return;
  }
}

size_t SenderStrands::queued() const {
  std::lock_guard lk(mu_);
  return queued_;
}

// --- Receiver ---

IpcReceiver::IpcReceiver(int32_t own_type) : own_type_(own_type) {}

IpcReceiver::~IpcReceiver() {
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !started_ || finished_; });
  }
  channel_.reset();
}

bool IpcReceiver::Start() {
  std::string name = ClientTypeName(own_type_);
  if (name == "UNKNOWN") return false;
  channel_ = std::make_unique<IpcChannel>(name, CachedElevation(), IpcChannel::Role::kReceiver);
  {
    std::lock_guard lk(mu_);
    started_ = true;
  }
  if (HandlerThreads::Instance().Run([this] { Run(); })) return true;
  // No thread to receive on: nothing is heard, and nothing waits for a receive task.
  std::lock_guard lk(mu_);
  started_ = false;
  cv_.notify_all();
  return false;
}

bool IpcReceiver::running() const {
  std::lock_guard lk(mu_);
  return started_;
}

void IpcReceiver::Interrupt() {
  if (channel_ && channel_->channel()) channel_->channel()->head().rd_waiter().Quit();
}

bool IpcReceiver::WaitFinished(int64_t timeout_ms) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return !started_ || finished_; });
}

void IpcReceiver::Run() {
  IpcContext& ctx = IpcContext::Instance();
  auto finish = [&] {
    std::lock_guard lk(mu_);
    finished_ = true;
    cv_.notify_all();
  };
  for (;;) {
    if (!channel_->connected() && !channel_->Reconnect()) {
      // No receiver bit (32 receivers on the channel already) or no queue: try again after
      // what one receive would have waited, instead of spinning.
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ctx.timings().receive_timeout_ms);
      while (!ctx.stopped() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (ctx.stopped()) return finish();
      continue;
    }
    std::optional<RecvBuffer> buffer = channel_->Recv(ctx.timings().receive_timeout_ms);
    if (ctx.stopped()) return finish();
    if (!buffer) {
      // A receiver that fell a whole queue behind was dropped by a sender; rejoin, so the
      // process keeps hearing its channel. The drop counts when it is found, whether or not
      // the channel takes the receiver back at once (else the loop above tries again).
      if (channel_->channel() && channel_->channel()->dropped()) {
        ++ctx.receiver_drops_;
        channel_->Reconnect();
      }
      continue;
    }
    std::function<void()> work;
    SenderStrands::Key sender;
    size_t bytes = 0;
    try {
      std::string text = TextOf(*buffer);
      bytes = text.size();
      auto packet = PacketFromWire(text.data(), text.size());
      if (!packet) continue;
      uint64_t now = NowMicros();
      uint64_t latency = packet->send_time_us ? now - *packet->send_time_us : 0;
      ctx.monitor().CountRecv({packet->from, packet->to, packet->msg_id}, latency);
      if (auto observer = ctx.packet_observer()) observer(*packet);
      sender = {packet->from, packet->from_process_id.value_or(0)};
      work = ctx.handlers().Accept(std::make_shared<IpcPacket>(std::move(*packet)));
    } catch (...) {
      // One message is lost; the loop goes on.
    }
    if (!work) continue;
    // Behind a packet of the same sender that is being handled, it waits its turn in the
    // sender's backlog, or is dropped there.
    SenderStrands::Entry entry = strands_->Enter(sender, work, bytes);
    ctx.backlog_drops_ += entry.dropped;
    if (!entry.run) continue;
    // Receiving goes on on another thread; this one runs the handler, and the sender's
    // packets that come meanwhile (an exception from one ends only that one). With every
    // thread busy, the handlers wait in line for one and receiving goes on here; with no
    // thread to be had at all, they run here, and then receiving goes on.
    auto strands = strands_;
    if (HandlerThreads::Instance().TryRun([this] { Run(); })) {
      strands->Run(sender, std::move(work));
      return;
    }
    auto line = [strands, sender, work]() mutable { strands->Run(sender, std::move(work)); };
    if (!HandlerThreads::Instance().Post(line)) line();
  }
}

// --- Context ---

IpcContext::IpcContext()
    : handlers_(std::make_shared<IpcMsgHandler>()),
      responders_(std::make_shared<IpcQueryResponser>()),
      monitor_(std::make_shared<IpcQualityMonitor>()) {}

IpcContext& IpcContext::Instance() {
  static IpcContext* ctx = new IpcContext();  // kept to the end of the process
  return *ctx;
}

IpcTimings IpcContext::timings() const {
  std::lock_guard lk(settings_mu_);
  return timings_;
}

void IpcContext::SetTimings(const IpcTimings& t) {
  std::lock_guard lk(settings_mu_);
  timings_ = t;
  SetLockWaitMs(t.lock_wait_ms);
}

void IpcContext::SetStatsRegistryKey(const std::string& key) {
  std::lock_guard lk(settings_mu_);
  stats_key_ = key;
}

std::string IpcContext::stats_registry_key() const {
  std::lock_guard lk(settings_mu_);
  return stats_key_;
}

void IpcContext::SetPacketObserver(std::function<void(const IpcPacket&)> observer) {
  std::lock_guard lk(settings_mu_);
  observer_ = std::move(observer);
}

std::function<void(const IpcPacket&)> IpcContext::packet_observer() const {
  std::lock_guard lk(settings_mu_);
  return observer_;
}

std::shared_ptr<IpcChannel> IpcContext::SenderChannel(const std::string& name, bool global) {
  std::string root = platform::MachineRoot();
  auto key = std::make_pair(name, global);
  {
    std::lock_guard lk(senders_mu_);
    if (stopped()) return nullptr;
    UseRootLocked(root);
    auto it = senders_.find(key);
    if (it != senders_.end()) return it->second;
  }
  // Opened outside the lock: sends to other addressees go on meanwhile.
  auto channel = std::make_shared<IpcChannel>(name, global, IpcChannel::Role::kSender);
  std::lock_guard lk(senders_mu_);
  if (stopped() || root != senders_root_) return channel;  // used for this send only
  return senders_.emplace(key, channel).first->second;
}

void IpcContext::ForgetSenderChannel(const std::string& name, bool global, const std::shared_ptr<IpcChannel>& channel) {
  std::lock_guard lk(senders_mu_);
  auto it = senders_.find(std::make_pair(name, global));
  if (it != senders_.end() && it->second == channel) senders_.erase(it);
}

void IpcContext::UseRootLocked(const std::string& root) {
  if (root == senders_root_) return;
  // Another machine (tests): its channels are not this one's.
  senders_.clear();
  idle_answers_.clear();
  replies_.clear();
  senders_root_ = root;
}

IpcContext::AnswerChannel IpcContext::TakeAnswerChannel(bool global) {
  std::string root = platform::MachineRoot();
  {
    std::lock_guard lk(senders_mu_);
    UseRootLocked(root);
    for (auto it = idle_answers_.begin(); it != idle_answers_.end(); ++it) {
      if (it->global != global) continue;
      AnswerChannel kept = std::move(*it);
      idle_answers_.erase(it);
      return kept;
    }
  }
  AnswerChannel fresh;
  fresh.name = MakeResponseChannelName();
  fresh.global = global;
  fresh.channel = std::make_unique<IpcChannel>(fresh.name, global, IpcChannel::Role::kReceiver);
  return fresh;
}

void IpcContext::ReturnAnswerChannel(AnswerChannel channel) {
  constexpr size_t kIdleAnswerChannels = 4;
  ShmChannel* shm = channel.channel ? channel.channel->channel() : nullptr;
  // Only a channel that still listens and has nothing unread is clean for the next query.
  if (!shm || !channel.channel->connected() || shm->dropped() || shm->pending()) return;
  std::string root = platform::MachineRoot();
  std::lock_guard lk(senders_mu_);
  if (stopped() || root != senders_root_ || idle_answers_.size() >= kIdleAnswerChannels) return;
  idle_answers_.push_back(std::move(channel));
}

std::shared_ptr<IpcChannel> IpcContext::ReplyChannel(const std::string& name, bool global) {
  constexpr size_t kReplyChannels = 8;
  std::string root = platform::MachineRoot();
  auto key = std::make_pair(name, global);
  {
    std::lock_guard lk(senders_mu_);
    UseRootLocked(root);
    for (auto it = replies_.begin(); it != replies_.end(); ++it) {
      if (it->first != key) continue;
      auto found = std::move(*it);
      replies_.erase(it);
      replies_.push_front(found);
      return found.second;
    }
  }
  auto channel = std::make_shared<IpcChannel>(name, global, IpcChannel::Role::kSender);
  std::lock_guard lk(senders_mu_);
  if (stopped() || root != senders_root_) return channel;  // used for this answer only
  replies_.emplace_front(key, channel);
  // The oldest querier's channel is closed (it may have ended long ago).
  while (replies_.size() > kReplyChannels) replies_.pop_back();
  return channel;
}

void IpcContext::ForgetReplyChannel(const std::string& name, bool global, const std::shared_ptr<IpcChannel>& channel) {
  std::lock_guard lk(senders_mu_);
  for (auto it = replies_.begin(); it != replies_.end(); ++it) {
    if (it->first == std::make_pair(name, global) && it->second == channel) {
      replies_.erase(it);
      return;
    }
  }
}

std::string IpcInitedMutexName(int32_t type, bool global) {
  return fmt::format("{}morvane_ipc_inited_{}", global ? "Global\\" : "", ClientTypeName(type));
}

bool InitIpcOnce(int32_t own_type) {
  IpcContext& ctx = IpcContext::Instance();
  std::call_once(ctx.init_once_, [&] {
    RemoveAbandonedObjects();  // what killed processes of the product left behind
    ctx.own_type_.store(own_type);
    ctx.stop_.store(false);
    ctx.receiver_ = std::make_unique<IpcReceiver>(own_type);
    ctx.receiver_->Start();
    // Whether another process of this type holds it already is not looked at.
    ctx.running_mutex_.Create(IpcInitedMutexName(own_type, CachedElevation()));
  });
  return ctx.receiver_ && ctx.receiver_->running();
}

void IpcShutdown(bool save_stats) {
  IpcContext& ctx = IpcContext::Instance();
  std::call_once(ctx.shutdown_once_, [&] {
    ctx.stop_.store(true);
    if (ctx.receiver_) {
      ctx.receiver_->Interrupt();
      bool finished = ctx.receiver_->WaitFinished(ctx.timings().shutdown_wait_ms);
      if (!finished && ctx.own_type() == Assistant) ::_exit(0);
      ctx.receiver_.reset();
    }
    ctx.running_mutex_.Close();
    {
      std::lock_guard lk(ctx.senders_mu_);
      ctx.senders_.clear();
      ctx.idle_answers_.clear();
      ctx.replies_.clear();
    }
    RemoveAbandonedObjects();
    if (save_stats) {
      std::string key = ctx.stats_registry_key();
      ctx.monitor().SaveSendStats(key);
      ctx.monitor().SaveRecvStats(key);
    }
  });
}

void IpcResetForTesting() {
  IpcShutdown(false);
  IpcContext& ctx = IpcContext::Instance();
  // A once flag cannot be re-armed: each is made anew in place (no call_once runs now).
  ctx.init_once_.~once_flag();
  new (&ctx.init_once_) std::once_flag();
  ctx.shutdown_once_.~once_flag();
  new (&ctx.shutdown_once_) std::once_flag();
  ctx.stop_.store(false);  // as in a context never started
  ctx.handlers_ = std::make_shared<IpcMsgHandler>();
  ctx.responders_ = std::make_shared<IpcQueryResponser>();
}

IpcPacketPtr MakeOwnIpcPacket(int32_t to, int32_t msg_id, json data, bool handle_self_ipc) {
  return MakeIpcPacket(IpcContext::Instance().own_type(), to, msg_id, std::move(data), handle_self_ipc);
}

// --- Sending ---

bool IsWatchedClientType(int32_t type) {
  switch (type) {
    case AppStore:
    case Emulator:
    case Service:
    case Assistant:
    case zEvOvodezozi:
    case dOdIroVuvodu:
      return true;
    default:
      return false;
  }
}

bool IsClientAlive(int32_t type, bool global) {
  if (!IsWatchedClientType(type)) return true;
  platform::HeldMutex probe;
  bool open = probe.Open(IpcInitedMutexName(type, global)) == 0;
  probe.Close();
  return open;
}

bool IpcSend(const IpcPacketPtr& packet, std::optional<bool> global) {
  if (!packet) return false;
  std::string name = ClientTypeName(packet->to);
  if (name == "UNKNOWN") return false;
  IpcContext& ctx = IpcContext::Instance();
  if (ctx.stopped()) return false;
  bool ns = global ? *global : IsClientAlive(packet->to, true);
  if (!IsClientAlive(packet->to, ns)) return false;
  auto channel = ctx.SenderChannel(name, ns);
  if (!channel) return false;  // shut-down began meanwhile
  packet->send_time_us = NowMicros();
  bool ok = channel->Send(PacketWireText(*packet));
  ctx.monitor().CountSend({packet->from, packet->to, packet->msg_id}, ok);
  // Nobody reads that channel (any more): it is not kept for the next send.
  if (!ok) ctx.ForgetSenderChannel(name, ns, channel);
  return ok;
}

std::string MakeResponseChannelName() { return fmt::format("{}-{}", ExecutableFileName(), base::NewGuidString()); }

IpcQueryResult IpcQuerySync(int32_t target, int32_t query_id, const json& arg, uint64_t timeout_ms,
                            std::optional<bool> global) {
  IpcContext& ctx = IpcContext::Instance();
  IpcQueryRequest request{query_id, arg};
  auto packet = MakeIpcPacket(ctx.own_type(), target, kQueryMsgId, QueryRequestToJson(request), false);
  packet->uac = platform::IsElevated();
  if (ctx.stopped()) return {kQueryStopped, nullptr};
  // Listening before asking, so the answer cannot come before the receiver. The channel's
  // name travels as the answer address; it is this process's, kept across its queries.
  IpcContext::AnswerChannel reply = ctx.TakeAnswerChannel(packet->uac.value_or(true));
  packet->response_channel = reply.name;
  // A send that shut-down cut short is a stopped query, as one stopped while it waits.
  if (!IpcSend(packet, global)) return {ctx.stopped() ? kQueryStopped : kQuerySendFailed, nullptr};
  const uint64_t start = NowMillis();
  const int64_t period = ctx.timings().query_receive_ms;
  bool listening = true;
  for (;;) {
    const auto pass = std::chrono::steady_clock::now();
    std::optional<RecvBuffer> buffer;
    if (listening) buffer = reply.channel->Recv(period);
    if (ctx.stopped()) return {kQueryStopped, nullptr};
    if (buffer) {
      std::string text = TextOf(*buffer);
      if (text.empty()) {
        ctx.ReturnAnswerChannel(std::move(reply));
        return {kQueryAnswerTooLarge, nullptr};
      }
      json answer = base::ParseJsonOrDiscarded(text);
      // An answer that is not JSON is no answer (and throws nothing at the caller).
      if (answer.is_discarded()) return {kQueryTimedOut, nullptr};
      ctx.ReturnAnswerChannel(std::move(reply));
      return {kQueryAnswered, std::move(answer)};
    }
    if (start + timeout_ms < NowMillis()) return {kQueryTimedOut, nullptr};
    // A channel that cannot wait returns at once: one that missed the answer (it went with
    // an answerer that ended, say) listens again; one without its queue or a receiver bit is
    // not read again (it would say so on every pass) but tries for a bit, as the receive task
    // does. Either way the pass takes its whole period, so a query never spins.
    ShmChannel* shm = reply.channel->channel();
    if (shm && shm->mapped() && (shm->dropped() || !reply.channel->connected())) reply.channel->Reconnect();
    listening = shm && shm->mapped() && reply.channel->connected();
    const auto until = pass + std::chrono::milliseconds(period);
    for (auto now = std::chrono::steady_clock::now(); !ctx.stopped() && now < until && start + timeout_ms >= NowMillis();
         now = std::chrono::steady_clock::now())
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(20)));
  }
}

std::future<std::optional<json>> IpcQuerier::Query(int32_t target, int32_t query_id, json arg, uint64_t timeout_ms,
                                                   std::optional<bool> global) {
  std::future<std::optional<json>> task;
  if (platform::TryStartTask(task, "ipc.query", [=, arg = std::move(arg)]() -> std::optional<json> {
        try {
          IpcQueryResult r = IpcQuerySync(target, query_id, arg, timeout_ms, global);
          if (r.code == kQueryAnswered) return std::move(r.answer);
        } catch (...) {
        }
        return std::nullopt;
      })) {
    // No thread for the query: it ends unanswered at once.
    std::promise<std::optional<json>> unanswered;
    unanswered.set_value(std::nullopt);
    return unanswered.get_future();
  }
  return task;
}

std::future<std::optional<json>> IpcQuerier::Query(int32_t target, int32_t query_id, const QueryStopDownload& arg,
                                                   uint64_t timeout_ms, std::optional<bool> global) {
  return Query(target, query_id, QueryStopDownloadToJson(arg), timeout_ms, global);
}

}  // namespace ipc
