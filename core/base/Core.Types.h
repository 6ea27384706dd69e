#pragma once
// Shared containers and the worker-thread base of the core.
//
// Events: TEvent is an eventfd, auto-reset (one wait consumes the signal) or manual-reset (stays
// signalled until ResetEvent). TThreadMessageQueue is a small per-thread message queue whose event
// is signalled while it holds messages, so a worker can poll it together with its other events.
//
// Lockable containers: each has its own re-entrant lock (TCoreLock). No operation locks by itself;
// the caller brackets every access, reads and iteration included, with Lock/Unlock or a
// std::lock_guard / std::unique_lock on the container.
//
// Lock order of the core, outermost first: database, settings, rule list, then the other lists
// (bridges, address groups, quotas, quota boosts, schedules, mappings, notifications). The locks of
// the containers here (caches, local addresses, hardware-address map, sender dictionary, capture
// thread registry, queues) are inner locks: taken briefly, never held while an outer lock or a
// second container lock is requested.
//
// TWaitableThread: the base of every worker. Its stop event is auto-reset, unnamed, initially not
// signalled. A worker that ends with an exception reports "<class name> <message>" at critical
// severity and ends.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/AssocList.h"
#include "common/Common.Exceptions.h"
#include "common/IPUtil.h"

namespace qs {

// ---------------------------------------------------------------------------------------------
// Events

enum class TWaitResult { wrSignaled, wrTimeout, wrError };

inline constexpr int32_t INFINITE = -1;

class TEvent {
 public:
  // Raises EHardException when the system has no eventfd left.
  explicit TEvent(bool ManualReset = false, bool InitialState = false);
  ~TEvent();
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;

  void SetEvent() noexcept;
  void ResetEvent() noexcept;
  // Waits at most TimeoutMs milliseconds (INFINITE: no limit). An auto-reset event is consumed.
  TWaitResult WaitFor(int32_t TimeoutMs) noexcept;

  // The eventfd, for handing to code that signals it (the driver's packet events).
  int Handle() const noexcept { return FHandle; }
  bool ManualReset() const noexcept { return FManualReset; }

  // Takes the signal if the event is signalled now (an auto-reset event is consumed); never blocks.
  bool TryAcquire() noexcept;

  // A readiness object for waiting only: adopts Fd (closed with the object) and counts as
  // signalled while the descriptor is readable; waiting never consumes it. SetEvent and
  // ResetEvent have no meaning on it.
  struct TAdoptReadiness {};
  TEvent(TAdoptReadiness, int Fd) noexcept : FHandle(Fd), FManualReset(true) {}

 private:
  int FHandle = -1;
  bool FManualReset;
};

// Waits until one of Events is signalled and acquires it (auto-reset events are consumed; only
// the one reported). On wrSignaled, Index is its position; the lowest position wins when several
// are signalled at once.
TWaitResult WaitForAnyEvent(std::span<TEvent* const> Events, int32_t TimeoutMs, size_t& Index) noexcept;

// What a worker raises when the wait of its loop did not end signalled: "Error while waiting for
// object (<the wait result in hexadecimal>)".
std::string WaitFailedText(TWaitResult Result);

// ---------------------------------------------------------------------------------------------
// Thread messages

struct TThreadMessage {
  uint32_t Msg = 0;
  uint64_t WParam = 0;
  uint64_t LParam = 0;
};

// Thread-safe FIFO of messages for one thread. Event() is signalled exactly while messages wait.
class TThreadMessageQueue {
 public:
  TThreadMessageQueue() : FEvent(true, false) {}
  void Post(const TThreadMessage& Message);
  void Post(uint32_t Msg, uint64_t WParam = 0, uint64_t LParam = 0) { Post(TThreadMessage{Msg, WParam, LParam}); }
  // Removes the oldest message into Message; false when there is none.
  bool Peek(TThreadMessage& Message);
  size_t Count() const;
  TEvent& Event() noexcept { return FEvent; }

 private:
  mutable std::mutex FLock;
  std::deque<TThreadMessage> FMessages;  // guarded by FLock
  TEvent FEvent;                         // set/reset under FLock
};

// ---------------------------------------------------------------------------------------------
// Critical reports. Until the event log exists the core reports critical texts through this hook;
// the default writes them to standard error. Thread-safe.

using TCriticalLogHook = std::function<void(const std::string& Text)>;
void SetCriticalLogHook(TCriticalLogHook Hook);  // an empty hook restores the default
void ReportCritical(const std::string& Text);

// The class name of an object without its namespace ("TCoreTimer").
std::string ClassNameOf(const std::type_info& Type);

// ---------------------------------------------------------------------------------------------
// Worker thread base

// Contract of a subclass:
//  - the most-derived constructor calls Start() as its last statement (the thread runs from then);
//  - the most-derived destructor calls Stop() first, so the body has ended before members go;
//  - Execute waits on StopEvent() (alone or with WaitForAnyEvent) or checks Terminated() often.
// Stop() signals the stop event, sets the terminate flag and joins; it is idempotent. The base
// destructor calls it too, as a last resort.
class TWaitableThread {
 public:
  virtual ~TWaitableThread();
  TWaitableThread(const TWaitableThread&) = delete;
  TWaitableThread& operator=(const TWaitableThread&) = delete;

  TEvent& StopEvent() noexcept { return FStopEvent; }
  bool Terminated() const noexcept { return FTerminated.load(std::memory_order_acquire); }
  // True once Execute has returned (normally or by an exception).
  bool Finished() const noexcept { return FFinished.load(std::memory_order_acquire); }
  // The system thread ID (gettid) of the running thread, 0 before it has started.
  pid_t ThreadID() const noexcept { return FThreadID.load(std::memory_order_acquire); }

  // Sets the terminate flag and signals the stop event; does not wait.
  void Terminate() noexcept;
  // Terminate, then wait until the body has ended. Must not be called from the thread itself.
  void Stop() noexcept;

  virtual std::string ClassName() const { return ClassNameOf(typeid(*this)); }

 protected:
  TWaitableThread();
  void Start();
  virtual void Execute() = 0;

 private:
  void Run() noexcept;

  TEvent FStopEvent;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  std::atomic<pid_t> FThreadID{0};
  std::thread FThread;
  std::mutex FStopLock;  // serialises Stop() callers
};

// ---------------------------------------------------------------------------------------------
// Locks

// Locks taken by this thread, for the benchmark that counts the locks a frame takes. Counted only
// in a build with QS_COUNT_LOCKS (the benchmark's own copy of the engine); elsewhere the count
// costs nothing and stays 0.
#ifdef QS_COUNT_LOCKS
inline thread_local uint64_t tCoreLocksTaken = 0;
inline void CountLockTaken() noexcept { ++tCoreLocksTaken; }
inline uint64_t CoreLocksTaken() noexcept { return tCoreLocksTaken; }
#else
inline void CountLockTaken() noexcept {}
inline uint64_t CoreLocksTaken() noexcept { return 0; }
#endif

// A plain (not re-entrant) mutex whose takes are counted as above.
class TCoreMutex {
 public:
  void lock() {
    FLock.lock();
    CountLockTaken();
  }
  void unlock() { FLock.unlock(); }
  bool try_lock() {
    if (!FLock.try_lock()) return false;
    CountLockTaken();
    return true;
  }

 private:
  std::mutex FLock;
};

// A re-entrant lock with a depth counter. Lock: enter, then count up; Unlock: count down, then
// leave. The lower-case forms let std::lock_guard and std::unique_lock drive it.
class TCoreLock {
 public:
  TCoreLock() = default;
  TCoreLock(const TCoreLock&) = delete;
  TCoreLock& operator=(const TCoreLock&) = delete;

  void Lock() {
    FLock.lock();
    ++FLockDepth;
    CountLockTaken();
  }
  void Unlock() {
    --FLockDepth;
    FLock.unlock();
  }
  // How often the holder has entered; meaningful only to the holder.
  int LockDepth() const noexcept { return FLockDepth; }

  void lock() { Lock(); }
  void unlock() { Unlock(); }
  bool try_lock() {
    if (!FLock.try_lock()) return false;
    ++FLockDepth;
    CountLockTaken();
    return true;
  }

 private:
  std::recursive_mutex FLock;
  int FLockDepth = 0;  // guarded by FLock
};

// ---------------------------------------------------------------------------------------------
// Lockable object list and queues

// Owning list of T in insertion order; removing an item destroys it.
template <class T>
class TLockableGenericObjectList : public TCoreLock {
 public:
  T& Add(std::unique_ptr<T> Item) {
    FItems.push_back(std::move(Item));
    return *FItems.back();
  }
  size_t Count() const noexcept { return FItems.size(); }
  T& operator[](size_t Index) const { return *FItems.at(Index); }
  // Destroys the item at Index; raises EArgumentOutOfRangeException past the end.
  void Delete(size_t Index) {
    if (Index >= FItems.size()) throw EArgumentOutOfRangeException();
    FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(Index));
  }
  // Removes the item at Index without destroying it.
  std::unique_ptr<T> Extract(size_t Index) {
    if (Index >= FItems.size()) throw EArgumentOutOfRangeException();
    std::unique_ptr<T> item = std::move(FItems[Index]);
    FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(Index));
    return item;
  }
  void Clear() { FItems.clear(); }
  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }

 private:
  std::vector<std::unique_ptr<T>> FItems;
};

// Owning first-in first-out queue of T.
template <class T>
class TLockableGenericObjectQueue : public TCoreLock {
 public:
  void Enqueue(std::unique_ptr<T> Item) { FItems.push_back(std::move(Item)); }
  // The oldest item, or null when the queue is empty.
  std::unique_ptr<T> Dequeue() {
    if (FItems.empty()) return nullptr;
    std::unique_ptr<T> item = std::move(FItems.front());
    FItems.pop_front();
    return item;
  }
  T* Peek() const noexcept { return FItems.empty() ? nullptr : FItems.front().get(); }
  size_t Count() const noexcept { return FItems.size(); }
  void Clear() { FItems.clear(); }

 private:
  std::deque<std::unique_ptr<T>> FItems;
};

// First-in first-out queue of plain records, copied in and out. A ring buffer that only grows, so
// a queue that has once held its peak load allocates nothing more.
template <class T>
class TLockableGenericQueue : public TCoreLock {
  static_assert(std::is_trivially_copyable_v<T>, "queue records are copied bytewise");

 public:
  explicit TLockableGenericQueue(size_t InitialCapacity = 0) { Grow(InitialCapacity); }

  void Enqueue(const T& Item) {
    if (FCount == FSlots.size()) Grow(FSlots.empty() ? 16 : FSlots.size() * 2);
    FSlots[(FHead + FCount) % FSlots.size()] = Item;
    ++FCount;
  }
  // Copies the oldest record into Item and removes it; false when the queue is empty.
  bool Dequeue(T& Item) noexcept {
    if (FCount == 0) return false;
    Item = FSlots[FHead];
    FHead = (FHead + 1) % FSlots.size();
    --FCount;
    return true;
  }
  size_t Count() const noexcept { return FCount; }
  size_t Capacity() const noexcept { return FSlots.size(); }
  void Clear() noexcept {
    FHead = 0;
    FCount = 0;
  }

 private:
  void Grow(size_t NewCapacity) {
    if (NewCapacity <= FSlots.size()) return;
    std::vector<T> slots(NewCapacity);
    for (size_t i = 0; i < FCount; ++i) slots[i] = FSlots[(FHead + i) % FSlots.size()];
    FSlots.swap(slots);
    FHead = 0;
  }

  std::vector<T> FSlots;
  size_t FHead = 0;
  size_t FCount = 0;
};

// ---------------------------------------------------------------------------------------------
// Lockable association lists, the local address list

template <typename K, typename V>
class TLockableAssocList : public TAssocList<K, V>, public TCoreLock {
 public:
  using TAssocList<K, V>::TAssocList;
};

template <typename K, typename V>
class TLockableAssocObjectList : public TAssocObjectList<K, V>, public TCoreLock {
 public:
  using TAssocObjectList<K, V>::TAssocObjectList;
};

// The machine's own IP addresses.
class TCoreLocalAddrList : public TIPAddrList, public TCoreLock {};

// The one instance, filled at start-up and refreshed when the local addresses change.
TCoreLocalAddrList& CoreLocalAddrList();

// ---------------------------------------------------------------------------------------------
// Expiring caches. Age is counted in ticks of the core timer (about seconds), so the per-frame
// paths that Touch items never read the system clock.

class TCoreGenericCacheItem {
 public:
  // Both stamps start at the current tick.
  TCoreGenericCacheItem() noexcept;
  virtual ~TCoreGenericCacheItem() = default;

  // In ticks.
  virtual uint32_t Lifetime() const = 0;

  void Touch() noexcept;
  uint32_t IdleTicks() const noexcept;
  uint32_t AgeTicks() const noexcept;
  bool IsExpired() const noexcept { return IdleTicks() >= Lifetime(); }

  uint32_t LastUsed;
  uint32_t Created;
};

// An owning, lockable cache of V (a TCoreGenericCacheItem) under numeric keys.
template <typename K, typename V>
class TCoreGenericAssocCache : public TLockableAssocObjectList<K, V> {
  static_assert(std::is_base_of_v<TCoreGenericCacheItem, V>, "cache items derive from TCoreGenericCacheItem");
  using TPlainList = TAssocList<K, std::unique_ptr<V>>;

 public:
  using TLockableAssocObjectList<K, V>::TLockableAssocObjectList;

  // The item under Key, created with V's default constructor when absent.
  // REQUIRES: the cache is locked.
  V& GetOrCreate(K Key) {
    if (V* item = this->GetItem(Key)) return *item;
    auto created = std::make_unique<V>();
    V& ref = *created;
    this->Add(Key, std::move(created));
    return ref;
  }

  // Destroys the expired items. Takes the lock itself. The array is rebuilt in one pass, so a
  // purge of many items does not close up the array once per item; with nothing expired it is
  // left untouched.
  void Purge() {
    std::lock_guard guard(*this);
    int expired = 0;
    for (int i = 0; i < this->Count(); ++i) expired += this->ValueAt(i)->IsExpired() ? 1 : 0;
    if (expired == 0) return;

    std::vector<std::pair<K, std::unique_ptr<V>>> survivors;
    survivors.reserve(static_cast<size_t>(this->Count() - expired));
    for (int i = 0; i < this->Count(); ++i) {
      std::unique_ptr<V>& item = TPlainList::ValueAt(i);
      if (item->IsExpired()) {
        item.reset();
      } else {
        survivors.emplace_back(this->KeyAt(i), std::move(item));
      }
    }
    // Only empty slots are left; they are not reported to OnNotify.
    auto notify = std::move(this->OnNotify);
    this->OnNotify = nullptr;
    this->Clear();
    this->OnNotify = std::move(notify);
    // Ascending keys: every Add appends without moving the others.
    for (auto& [key, item] : survivors) this->Add(key, std::move(item));
  }
};

}  // namespace qs
