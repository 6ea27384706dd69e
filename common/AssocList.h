#pragma once
// Association lists sorted by a numeric key, in two parallel arrays (keys, values).
//
// Invariant: the first Count entries of Keys are strictly ascending by the comparer and the
// value at each position belongs to the key at that position.
//
// Lookups scan linearly up to 5 entries, bisect above. Growth: capacity + capacity/4 above 64,
// + 16 from 9 to 64, + 4 up to 8 (0, 4, 8, 12, 28, 44, 60, 76, 95 ...).
//
// Notifications: removals (RemoveAt, Remove, Clear, and the old value of an Items write) call
// the Notify hook with cnRemoved before the arrays close up; an Items write over an existing
// key then notifies the new value with cnAdded. Add and the insertion of a new key by SetItem
// send none. Extract notifies cnExtracted.
//
// TAssocObjectList owns its values (std::unique_ptr): a removed value is destroyed after
// OnNotify has seen it; Extract hands ownership back instead.
//
// Thread safety: none; owners guard shared instances (the lockable variants add a lock).

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/Common.Exceptions.h"

namespace qs {

enum TCollectionNotification : uint8_t { cnAdded, cnRemoved, cnExtracted };

template <typename K, typename V, typename TCompare = std::less<K>>
class TAssocList {
  static_assert(std::is_integral_v<K>, "keys are 32- or 64-bit or pointer-sized numbers");

 public:
  using TKey = K;
  using TValue = V;
  using TNotifyEvent = std::function<void(TAssocList& Sender, const V& Value, TCollectionNotification Action)>;

  explicit TAssocList(int InitialCapacity = 0) {
    if (InitialCapacity > 0) Resize(InitialCapacity);
  }
  TAssocList(const TAssocList&) = delete;
  TAssocList& operator=(const TAssocList&) = delete;
  virtual ~TAssocList() {
    // Derived lists clear themselves in their own destructors so that their hooks still run.
    if (FCapacity > 0) Clear();
  }

  TCompare Comparer{};
  // Called for every notification, before an owning list destroys a removed value.
  TNotifyEvent OnNotify;

  int Count() const { return FCount; }
  int Capacity() const { return FCapacity; }
  // Ignored when equal to the capacity or below Count.
  void SetCapacity(int value) {
    if (value == FCapacity || value < FCount) return;
    Resize(value);
  }

  std::span<const K> Keys() const { return {FKeys.data(), static_cast<size_t>(FCount)}; }
  std::span<const V> Values() const { return {FValues.data(), static_cast<size_t>(FCount)}; }
  K KeyAt(int index) const { return FKeys[CheckIndex(index)]; }
  const V& ValueAt(int index) const { return FValues[CheckIndex(index)]; }
  V& ValueAt(int index) { return FValues[CheckIndex(index)]; }

  // Position of the key, or -1.
  int IndexOf(K Key) const {
    if (FCount <= 5) {
      for (int i = 0; i < FCount; ++i)
        if (Equal(FKeys[i], Key)) return i;
      return -1;
    }
    int lo = 0, hi = FCount - 1;
    while (lo <= hi) {
      const int mid = (lo + hi) / 2;
      if (Comparer(FKeys[mid], Key)) lo = mid + 1;
      else if (Comparer(Key, FKeys[mid])) hi = mid - 1;
      else return mid;
    }
    return -1;
  }
  bool ContainsKey(K Key) const { return IndexOf(Key) >= 0; }

  // The stored value, or null when the key is absent.
  const V* Find(K Key) const {
    const int i = IndexOf(Key);
    return i < 0 ? nullptr : &FValues[i];
  }
  V* Find(K Key) {
    const int i = IndexOf(Key);
    return i < 0 ? nullptr : &FValues[i];
  }

  // The value, or a value-initialised V (null) when the key is absent.
  V GetItem(K Key) const
    requires std::is_copy_constructible_v<V>
  {
    const V* v = Find(Key);
    return v ? *v : V{};
  }
  V Items(K Key) const
    requires std::is_copy_constructible_v<V>
  {
    return GetItem(Key);
  }

  // Replaces the value of an existing key (old one notified cnRemoved, new one cnAdded) or
  // inserts a new pair in key order. Never fails on an existing key.
  void SetItem(K Key, V Value) {
    const int i = IndexOf(Key);
    if (i < 0) {
      InsertAt(InsertPos(Key), Key, std::move(Value));
      return;
    }
    Notify(FValues[i], cnRemoved);
    FValues[i] = std::move(Value);
    Notify(FValues[i], cnAdded);
  }

  // Inserts in key order; an existing key raises EListError "Duplicates not allowed" and
  // leaves the list unchanged.
  void Add(K Key, V Value) {
    const int pos = InsertPos(Key);
    if (pos < FCount && Equal(FKeys[pos], Key)) throw EListError(kDuplicatesNotAllowed);
    InsertAt(pos, Key, std::move(Value));
  }

  // Absent keys are ignored. True when an entry was removed.
  bool Remove(K Key) {
    const int i = IndexOf(Key);
    if (i < 0) return false;
    RemoveAt(i);
    return true;
  }

  // EArgumentOutOfRangeException for an index outside 0..Count-1.
  void RemoveAt(int Index) {
    CheckIndex(Index);
    Notify(FValues[Index], cnRemoved);
    CloseUp(Index);
  }

  // Removes every entry, the last first, notifying each; keeps the capacity.
  void Clear() {
    while (FCount > 0) RemoveAt(FCount - 1);
  }

  // Position-ordered, hence ascending-key, iteration.
  struct TEntry {
    const K& Key;
    V& Value;
  };
  struct TConstEntry {
    const K& Key;
    const V& Value;
  };
  template <bool Const>
  class TIterator {
    using List = std::conditional_t<Const, const TAssocList, TAssocList>;

   public:
    TIterator(List* list, int i) : FList(list), FIndex(i) {}
    auto operator*() const {
      if constexpr (Const) return TConstEntry{FList->FKeys[FIndex], FList->FValues[FIndex]};
      else return TEntry{FList->FKeys[FIndex], FList->FValues[FIndex]};
    }
    TIterator& operator++() {
      ++FIndex;
      return *this;
    }
    bool operator==(const TIterator& o) const { return FIndex == o.FIndex; }

   private:
    List* FList;
    int FIndex;
  };
  TIterator<false> begin() { return {this, 0}; }
  TIterator<false> end() { return {this, FCount}; }
  TIterator<true> begin() const { return {this, 0}; }
  TIterator<true> end() const { return {this, FCount}; }

 protected:
  // Every notification passes here; owning lists destroy removed values after this.
  virtual void Notify(V& Value, TCollectionNotification Action) {
    if (OnNotify) OnNotify(*this, Value, Action);
  }

  // Removes the entry at Index without destroying its value, which is moved out.
  V ExtractAt(int Index) {
    CheckIndex(Index);
    V v = std::move(FValues[Index]);
    CloseUp(Index);
    Notify(v, cnExtracted);
    return v;
  }

 private:
  bool Equal(const K& a, const K& b) const { return !Comparer(a, b) && !Comparer(b, a); }

  int CheckIndex(int index) const {
    if (index < 0 || index >= FCount) throw EArgumentOutOfRangeException();
    return index;
  }

  // First position whose key is not smaller than Key.
  int InsertPos(K Key) const {
    int lo = 0, hi = FCount;
    while (lo < hi) {
      const int mid = (lo + hi) / 2;
      if (Comparer(FKeys[mid], Key)) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  void Grow() {
    int delta = 4;
    if (FCapacity > 64) delta = FCapacity / 4;
    else if (FCapacity > 8) delta = 16;
    Resize(FCapacity + delta);
  }

  void Resize(int capacity) {
    FKeys.resize(static_cast<size_t>(capacity));
    FValues.resize(static_cast<size_t>(capacity));
    FCapacity = capacity;
  }

  void InsertAt(int pos, K Key, V&& Value) {
    if (FCount == FCapacity) Grow();
    for (int i = FCount; i > pos; --i) {
      FKeys[i] = FKeys[i - 1];
      FValues[i] = std::move(FValues[i - 1]);
    }
    FKeys[pos] = Key;
    FValues[pos] = std::move(Value);
    ++FCount;
  }

  void CloseUp(int index) {
    for (int i = index; i < FCount - 1; ++i) {
      FKeys[i] = FKeys[i + 1];
      FValues[i] = std::move(FValues[i + 1]);
    }
    --FCount;
    FKeys[FCount] = K{};
    FValues[FCount] = V{};
  }

  std::vector<K> FKeys;
  std::vector<V> FValues;
  int FCount = 0;
  int FCapacity = 0;
};

// An association list that owns its values. Items reads give a non-owning pointer (null for an
// absent key); a removed or replaced value is destroyed after OnNotify has seen it.
template <typename K, typename V, typename TCompare = std::less<K>>
class TAssocObjectList : public TAssocList<K, std::unique_ptr<V>, TCompare> {
  using Base = TAssocList<K, std::unique_ptr<V>, TCompare>;

 public:
  using Base::Base;
  ~TAssocObjectList() override { this->Clear(); }

  // The value, or null when the key is absent.
  V* GetItem(K Key) const {
    const std::unique_ptr<V>* v = Base::Find(Key);
    return v ? v->get() : nullptr;
  }
  V* Items(K Key) const { return GetItem(Key); }
  V* ValueAt(int index) const { return Base::ValueAt(index).get(); }

  // Takes the value out without destroying it; null when the key is absent.
  std::unique_ptr<V> Extract(K Key) {
    const int i = this->IndexOf(Key);
    if (i < 0) return nullptr;
    return this->ExtractAt(i);
  }

 protected:
  void Notify(std::unique_ptr<V>& Value, TCollectionNotification Action) override {
    Base::Notify(Value, Action);
    if (Action == cnRemoved) Value.reset();
  }
};

}  // namespace qs
