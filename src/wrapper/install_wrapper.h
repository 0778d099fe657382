// The front ends: InstallWrapper, the base that owns the install job and its worker thread,
// answers pause/resume/stop requests from other processes and runs the stop sequence; and
// InstallSilent, the front end without a window, which makes the shortcuts only after a job
// that completed.
//
// Ownership: the entry point makes the front end in shared ownership (the job keeps only a
// weak reference) and hands it the job before Exec. The job lives in shared ownership
// between the front end and its worker thread: a worker detached by the stop sequence keeps
// the job alive until it ends, so the job is never destroyed under its worker.
//
// Threads: Exec on the main thread; OnUserInstallCtrl and through it Exit on messaging
// threads; Exit also on the main (or UI) thread. The stop sequence runs once per front end
// (one per process): a second caller waits until the first has finished, then returns. The
// silent front end's done signal (mutex, condition, finished flag) is set by job notices on
// the worker thread and by Exit, so a stop request wakes Exec. A stop that arrives before
// the worker started keeps it from starting. Locks: job_mu_ and worker_mu_ are leaves (held
// only to read or move their member); the job's own mutexes are taken by its calls outside
// them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "src/impl/install_impl.h"
#include "src/impl/install_interface.h"

class InstallWrapper : public IInstallNotify {
 public:
  InstallWrapper() = default;
  // Expects the stop sequence to have joined or detached the worker.
  ~InstallWrapper() override;

  void SetJob(std::unique_ptr<InstallImpl> job);
  std::shared_ptr<InstallImpl> job() const;
  bool finished() const { return finished_.load(); }

  void OnUserInstallCtrl(const InstallCtrl& ctrl) override;
  virtual void Exec() = 0;
  // The stop sequence: cancel the job, wait up to the exit wait for its final state, join or
  // detach the worker (with result code 103 for a job that did not finish).
  virtual void Exit();

  // After a successful installation (both front ends): desktop and Start-menu shortcuts, and
  // the store launch with its event.
  void CreateShortcutsAfterInstall();
  void LaunchStoreAfterInstall();

  // The stop sequence's wait for the job (3 s); tests shorten it.
  void set_exit_wait(std::chrono::milliseconds wait) { exit_wait_ = wait; }

 protected:
  // Starts the worker thread on the job's Main, at most once and never after the stop
  // sequence has begun; false when it did not start. A thread that cannot be had ends the
  // run as failed: result code kInstOutOfResources and an error notice to the front end.
  bool StartWorker();
  // Called when the stop sequence has set `finished`.
  virtual void OnFinished() {}

  std::atomic<bool> finished_{false};
  // Handed over by the entry point while messaging handlers may already ask for it.
  mutable std::mutex job_mu_;
  std::shared_ptr<InstallImpl> job_;  // guarded by job_mu_
  std::mutex worker_mu_;
  std::thread worker_;  // guarded by worker_mu_; started once, taken over by Exit to join or detach
  std::once_flag exit_once_;
  std::chrono::milliseconds exit_wait_{3000};
};

class InstallSilent : public InstallWrapper {
 public:
  InstallSilent() { AttachToMessaging(); }
  ~InstallSilent() override;

  void OnInstallState(const InstallStateInfo& info) override { OnInstallCtrl(info); }
  void OnAppInstallState(const InstallerAppInstallState& state) override { OnAppInstallCtrl(state); }
  void OnInstallCtrl(const InstallStateInfo& info) override;
  void OnAppInstallCtrl(const InstallerAppInstallState&) override {}
  void Exec() override;

 private:
  void OnFinished() override { SignalDone(); }
  void SignalDone();

  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> completed_{false};  // the job reported state 8
};
