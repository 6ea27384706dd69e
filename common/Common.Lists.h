#pragma once
// Owning lists of records that stream themselves as XML.
//
// TRemotableList<T>: an ordered list owning its items (std::unique_ptr); removing an item
// destroys it, Extract hands it back. The position of an item is found in constant time
// (amortised: an append extends the position table, any other change renumbers it once, at the
// next lookup), so appending to and looking up in a list of 100,000 items does not slow with it.
// TIdentifiedList<T>: adds an index by ID (not owning). An item with a non-zero ID is indexed
// when it is added, so a second item with the same ID is refused with "Duplicates not allowed"
// and the list is left unchanged; items whose ID is set later are indexed by Reindex.
// TManagedList<T>: a TIdentifiedList of named records.
// TRemotableAssocList<T>: an owning association list keyed by each item's IHashable key.
//
// Thread safety: none; owners guard shared instances.

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/AssocList.h"
#include "common/Common.Exceptions.h"
#include "common/Common.Remoting.h"

namespace qs {

// A new empty item for a list to load into; lists of abstract or non-default-constructible
// records override their CreateItem instead.
template <typename T>
std::unique_ptr<T> NewListItem() {
  if constexpr (std::is_default_constructible_v<T> && !std::is_abstract_v<T>) return std::make_unique<T>();
  else throw EListError("List cannot create items");
}

class TIdentifiedItem;
class TManagedItem;

template <typename T>
class TRemotableList : public IXMLSaveLoad {
 public:
  using TItem = T;

  TRemotableList() = default;
  TRemotableList(const TRemotableList&) = delete;
  TRemotableList& operator=(const TRemotableList&) = delete;
  ~TRemotableList() override = default;

  int Count() const { return static_cast<int>(FItems.size()); }
  bool Empty() const { return FItems.empty(); }

  // REQUIRES: 0 <= index < Count (else EArgumentOutOfRangeException).
  T& operator[](int index) const { return *FItems[CheckIndex(index)]; }
  T& Items(int index) const { return (*this)[index]; }

  // Appends and returns the new index. Nothing changes when the item is refused.
  int Add(std::unique_ptr<T> item) {
    Insert(Count(), std::move(item));
    return Count() - 1;
  }
  // REQUIRES: 0 <= index <= Count.
  void Insert(int index, std::unique_ptr<T> item) {
    if (index < 0 || index > Count()) throw EArgumentOutOfRangeException();
    if (!item) throw EListError("Cannot add an empty item");
    ItemAdding(*item);
    const T* added = item.get();
    FItems.insert(FItems.begin() + index, std::move(item));
    ++FVersion;
    if (index + 1 == Count() && !FPositionsStale) FPositions[added] = index;
    else FPositionsStale = true;
  }

  // Removes and destroys the item at index.
  void Delete(int index) {
    CheckIndex(index);
    ItemRemoving(*FItems[static_cast<size_t>(index)]);
    Forget(index);
    FItems.erase(FItems.begin() + index);
  }
  // Removes and destroys the item; its former index, or -1 when it is not in the list.
  int Remove(const T* item) {
    const int i = IndexOf(item);
    if (i >= 0) Delete(i);
    return i;
  }
  // Removes the item at index and hands it to the caller.
  std::unique_ptr<T> Extract(int index) {
    CheckIndex(index);
    ItemRemoving(*FItems[static_cast<size_t>(index)]);
    Forget(index);
    std::unique_ptr<T> item = std::move(FItems[static_cast<size_t>(index)]);
    FItems.erase(FItems.begin() + index);
    return item;
  }
  // Moves the item at CurIndex to NewIndex; the others shift.
  void Move(int CurIndex, int NewIndex) {
    CheckIndex(CurIndex);
    CheckIndex(NewIndex);
    if (CurIndex == NewIndex) return;
    std::unique_ptr<T> item = std::move(FItems[static_cast<size_t>(CurIndex)]);
    FItems.erase(FItems.begin() + CurIndex);
    FItems.insert(FItems.begin() + NewIndex, std::move(item));
    ++FVersion;
    FPositionsStale = true;
  }
  // Removes and destroys every item, the last first.
  void Clear() {
    while (!FItems.empty()) Delete(Count() - 1);
  }

  // The item's position (by address), or -1 when it is not in the list.
  int IndexOf(const T* item) const {
    if (!item) return -1;
    if (FPositionsStale) Renumber();
    const auto it = FPositions.find(item);
    return it == FPositions.end() ? -1 : it->second;
  }

  // Changes with every insert, removal and move (not with changes of the items themselves): a
  // reader that copies the list in parts sees whether it stayed the same list in between.
  uint64_t Version() const { return FVersion; }

  // Iteration yields T&.
  class TIterator {
   public:
    using Inner = typename std::vector<std::unique_ptr<T>>::const_iterator;
    explicit TIterator(Inner it) : FIt(it) {}
    T& operator*() const { return **FIt; }
    T* operator->() const { return FIt->get(); }
    TIterator& operator++() {
      ++FIt;
      return *this;
    }
    bool operator==(const TIterator& o) const { return FIt == o.FIt; }

   private:
    Inner FIt;
  };
  TIterator begin() const { return TIterator(FItems.begin()); }
  TIterator end() const { return TIterator(FItems.end()); }

  // <name> with one child per item (Part of the list streaming shared by every list).
  void SaveToXML(TXMLWriter& writer, const std::string& name) const override {
    SaveListToXML(writer, name, FItems.size(),
                  [this](size_t i) -> const TRemotable& { return *FItems[i]; });
  }
  // Replaces the items by one new item per child of <name>.
  void LoadFromXML(TXMLReader& reader, const std::string& name) override {
    Clear();
    LoadListFromXML(reader, name, [this](TXMLReader& r) {
      std::unique_ptr<T> item = CreateItem();
      item->LoadFromXML(r);
      Add(std::move(item));
    });
  }

 protected:
  // A new empty item for loading; lists of abstract or non-default-constructible records
  // override it.
  virtual std::unique_ptr<T> CreateItem() const {
    return NewListItem<T>();
  }
  // Called before an item enters the list; may refuse it by raising.
  virtual void ItemAdding(T& item) { (void)item; }
  // Called before an item leaves the list (deleted or extracted).
  virtual void ItemRemoving(T& item) { (void)item; }

 private:
  int CheckIndex(int index) const {
    if (index < 0 || index >= Count()) throw EArgumentOutOfRangeException();
    return index;
  }

  // The item at index is about to leave: the last one leaves the table as it is, any other
  // shifts the ones after it.
  void Forget(int index) {
    ++FVersion;
    if (FPositionsStale) return;
    if (index + 1 == Count()) FPositions.erase(FItems[static_cast<size_t>(index)].get());
    else FPositionsStale = true;
  }
  void Renumber() const {
    FPositions.clear();
    FPositions.reserve(FItems.size());
    for (size_t i = 0; i < FItems.size(); ++i) FPositions.emplace(FItems[i].get(), static_cast<int>(i));
    FPositionsStale = false;
  }

  std::vector<std::unique_ptr<T>> FItems;
  // Position of every item by address while not stale.
  mutable std::unordered_map<const T*, int> FPositions;
  mutable bool FPositionsStale = false;
  uint64_t FVersion = 0;
};

template <typename T>
class TIdentifiedList : public TRemotableList<T> {
 public:
  // With fewer than 6 items a scan in list order, else the index. ESoftException
  // "Object for this action was not found" when there is none.
  T& FindByID(uint32_t ID) const {
    if (T* item = TryFindByID(ID)) return *item;
    throw ESoftException(kObjectNotFound);
  }
  // The same lookup without the exception: null when there is none.
  T* TryFindByID(uint32_t ID) const {
    if (this->Count() < 6) {
      for (T& item : *this)
        if (item.ID == ID) return &item;
      return nullptr;
    }
    return FIndex.GetItem(ID);
  }
  // Position of the first item with that ID; ESoftException when there is none. An indexed ID
  // is found through the index, any other by a scan.
  int IndexOfID(uint32_t ID) const {
    if (const T* indexed = ID != 0 ? FIndex.GetItem(ID) : nullptr; indexed && indexed->ID == ID)
      if (const int i = this->IndexOf(indexed); i >= 0) return i;
    int i = 0;
    for (const T& item : *this) {
      if (item.ID == ID) return i;
      ++i;
    }
    throw ESoftException(kObjectNotFound);
  }
  // Indexes every item with a non-zero ID that the index lacks (after IDs were assigned).
  void Reindex() {
    for (T& item : *this) IndexItem(item);
  }
  // Indexes one listed item whose ID was assigned after it was added; the cost does not grow
  // with the list. Items not in the list and items with ID 0 are left out.
  void IndexItem(T& item) {
    if (item.ID != 0 && FIndex.IndexOf(item.ID) < 0 && this->IndexOf(&item) >= 0) FIndex.Add(item.ID, &item);
  }

 protected:
  void ItemAdding(T& item) override {
    static_assert(std::is_base_of_v<TIdentifiedItem, T>, "identified lists hold TIdentifiedItem descendants");
    if (item.ID != 0) FIndex.Add(item.ID, &item);  // raises "Duplicates not allowed" first
  }
  void ItemRemoving(T& item) override {
    // The ID may have changed since the item was indexed; drop the entry that points to it.
    if (item.ID != 0 && FIndex.GetItem(item.ID) == &item) {
      FIndex.Remove(item.ID);
      return;
    }
    for (int i = 0; i < FIndex.Count(); ++i)
      if (FIndex.ValueAt(i) == &item) {
        FIndex.RemoveAt(i);
        return;
      }
  }

 private:
  TAssocList<uint32_t, T*> FIndex{0};
};

template <typename T>
class TManagedList : public TIdentifiedList<T> {
 protected:
  void ItemAdding(T& item) override {
    static_assert(std::is_base_of_v<TManagedItem, T>, "managed lists hold TManagedItem descendants");
    TIdentifiedList<T>::ItemAdding(item);
  }
};

// Items are stored under their IHashable key; two items with the same key cannot both be in
// the list (the second Add raises "Duplicates not allowed").
template <typename T>
class TRemotableAssocList : public TAssocObjectList<uint32_t, T>, public IXMLSaveLoad {
  using Base = TAssocObjectList<uint32_t, T>;

 public:
  using Base::Add;
  explicit TRemotableAssocList(int InitialCapacity = 0) : Base(InitialCapacity) {}

  // Adds under the item's key; returns that key.
  uint32_t Add(std::unique_ptr<T> item) {
    const uint32_t key = item->GetHashKey();
    Base::Add(key, std::move(item));
    return key;
  }

  void SaveToXML(TXMLWriter& writer, const std::string& name) const override {
    SaveListToXML(writer, name, static_cast<size_t>(this->Count()),
                  [this](size_t i) -> const TRemotable& { return *this->ValueAt(static_cast<int>(i)); });
  }
  void LoadFromXML(TXMLReader& reader, const std::string& name) override {
    this->Clear();
    LoadListFromXML(reader, name, [this](TXMLReader& r) {
      std::unique_ptr<T> item = CreateItem();
      item->LoadFromXML(r);
      Add(std::move(item));
    });
  }

 protected:
  virtual std::unique_ptr<T> CreateItem() const {
    return NewListItem<T>();
  }
};

}  // namespace qs
