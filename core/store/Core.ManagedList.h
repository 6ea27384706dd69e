#pragma once
// TCoreManagedObjectList<T, TBase>: an in-memory list of administered records kept in step with
// one table of the core database. TBase is the in-memory list it extends (TManagedList<T>, or a
// descendant such as the engine's rule list); when TBase carries its own TCoreLock, that lock is
// the list lock, so the engine and the store guard the items with one lock.
//
// The table holds ID (the row ID), NAME and the list's own columns. Every column after NAME is
// described once, as a TListColumn: most are a published property of the item (PropColumn, by
// property path, "SrcAddr.AsString"), the rest computed (ValueColumn). The SQL text is built from
// the table name and these fixed column names only; every value is bound as a parameter.
//
// A constraint of the table that refuses a row (a missing name, a value pair the CHECK does not
// allow, a reference to a row that does not exist) is reported as ESoftException naming the
// record and its properties (ConstraintMessage), not in SQLite's words.
//
// Records read from the table are repaired where a document could not carry them (legacy texts
// with control characters or invalid UTF-8, values outside their field's range; RepairRecord of
// Common.Streaming), and each repaired record is reported once through OnLogWarning.
//
// Changes reach the database first:
//   AddItem     appends under the locks, stores the item in a transaction and gives it the
//               row's ID; a failed insert removes the item again.
//   UpdateItem  writes an edited copy in a transaction and assigns it to the live item only
//               after the commit, so a failure leaves the list and the table as they were.
//   DeleteByID  deletes the row (child rows follow by cascade) and then the item.
//   MoveItem    moves in memory only; the rule list stores positions.
//
// Thread safety and lock order: the database lock (TSQLiteDB::Lock) first, then the list's own
// lock (LockList). The operations that take the locks themselves say so; the others REQUIRE the
// caller to hold both. A list without a database (the adapter list) keeps its items in memory
// only and uses the list lock alone.

#include <cstdint>
#include <cctype>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <initializer_list>
#include <utility>
#include <vector>

#include "common/Common.Lists.h"
#include "common/Common.Remoting.h"
#include "common/Common.Streaming.h"
#include "common/Common.Types.h"
#include "core/base/Core.Types.h"
#include "core/store/SQLiteDB.h"

namespace qs {

// What happened to an item, as ItemChanged reports it.
enum class TItemAction : uint8_t { iaAdded, iaRemoved, iaExtracted, iaUpdated, iaMoved };

// ---- column mapping ---------------------------------------------------------------------------

// Reads and writes the simple property at Path ("Enabled", "SrcAddr.AddrType") of Item: every
// part but the last names a nested record. Raises EHardException for a path the class does not
// publish (a programming error).
const TPropInfo& FindPropPath(const TRemotable& Item, std::string_view Path, const TRemotable*& Owner);
TPropValue GetPropPath(const TRemotable& Item, std::string_view Path);
void SetPropPath(TRemotable& Item, std::string_view Path, const TPropValue& Value);

// Binds Value to parameter Index in the stored form of Kind (dates as their text forms, the
// others as SetParamAsValue); monostate binds NULL.
void BindPropValue(TSQLiteDB& DB, int Index, TPropKind Kind, const TPropValue& Value);

// The statements of a list; Columns starts with NAME.
std::string BuildSelectSQL(const std::string& Table, const std::string& OrderBy);
std::string BuildInsertSQL(const std::string& Table, const std::vector<std::string>& Columns);
std::string BuildUpdateSQL(const std::string& Table, const std::vector<std::string>& Columns);

// One column after NAME and how it maps onto an item of type T.
template <typename T>
struct TListColumn {
  std::string Name;      // column and parameter name
  std::string Property;  // the property it stores, as messages name it ("TimePenalty.Reduction")
  // Binds the item's value to the parameter of that index.
  std::function<void(TSQLiteDB& DB, int Param, const T& Item)> Bind;
  // Reads the field of that index of the current row into the item; empty: never read back.
  std::function<void(const TSQLiteDB& DB, int Field, T& Item)> Read;
};

// A column that stores the property at Path. With When, the column holds NULL while When is
// false for the item, and is read back only when When is true for the item being loaded (so the
// columns it depends on must come earlier).
template <typename T>
TListColumn<T> PropColumn(std::string Name, std::string Path, std::function<bool(const T&)> When = {}) {
  TListColumn<T> c;
  c.Name = std::move(Name);
  c.Property = Path.ends_with(".AsString") ? Path.substr(0, Path.size() - 9) : Path;
  c.Bind = [Path, When](TSQLiteDB& DB, int Param, const T& Item) {
    if (When && !When(Item)) return DB.ParamSetNull(Param);
    const TRemotable* owner = nullptr;
    const TPropInfo& info = FindPropPath(Item, Path, owner);
    BindPropValue(DB, Param, info.Kind, info.Get(*owner));
  };
  c.Read = [Path, When](const TSQLiteDB& DB, int Field, T& Item) {
    if (When && !When(Item)) return;
    const TRemotable* owner = nullptr;
    const TPropInfo& info = FindPropPath(Item, Path, owner);
    info.Set(const_cast<TRemotable&>(*owner), DB.GetFieldAsValue(Field, info.Kind));
  };
  return c;
}

// The same column for a NOT NULL text column: an empty text is stored as an empty string, not as
// NULL, so that it can be stored at all.
template <typename T>
TListColumn<T> KeepEmpty(TListColumn<T> Column) {
  Column.Bind = [bind = std::move(Column.Bind)](TSQLiteDB& DB, int Param, const T& Item) {
    TSQLiteKeepEmptyStrings keep(DB);
    bind(DB, Param, Item);
  };
  return Column;
}

// A column whose value is computed: Get gives the value to bind in the form of Kind (monostate
// for NULL), Set takes the stored value read in that form (not called for NULL; empty Set: the
// column is never read back).
template <typename T>
TListColumn<T> ValueColumn(std::string Name, TPropKind Kind, std::function<TPropValue(const T&)> Get,
                           std::function<void(T&, const TPropValue&)> Set = {}, std::string Property = {}) {
  TListColumn<T> c;
  c.Property = Property.empty() ? Name : std::move(Property);
  c.Name = std::move(Name);
  c.Bind = [Kind, Get](TSQLiteDB& DB, int Param, const T& Item) { BindPropValue(DB, Param, Kind, Get(Item)); };
  if (Set)
    c.Read = [Kind, Set](const TSQLiteDB& DB, int Field, T& Item) {
      if (!DB.GetFieldIsNull(Field)) Set(Item, DB.GetFieldAsValue(Field, Kind));
    };
  return c;
}

// Column name and property path, for the columns that follow the properties one to one.
struct TPropColumnName {
  const char* Column;
  const char* Path;
};

template <typename T>
void AddPropColumns(std::vector<TListColumn<T>>& Columns, std::initializer_list<TPropColumnName> Names) {
  for (const TPropColumnName& n : Names) Columns.push_back(PropColumn<T>(n.Column, n.Path));
}

// The receive and send values of a TIOValuePair member as two integer columns.
template <typename T, typename C, typename P>
void AddPairColumns(std::vector<TListColumn<T>>& Columns, std::string InColumn, std::string OutColumn, P C::*Pair,
                    const std::string& Property) {
  static_assert(std::is_base_of_v<TIOValuePair, P> && std::is_base_of_v<C, T>);
  Columns.push_back(ValueColumn<T>(
      std::move(InColumn), TPropKind::Integer, [Pair](const T& i) { return TPropValue(int64_t{(i.*Pair).InValue}); },
      [Pair](T& i, const TPropValue& v) { (i.*Pair).InValue = static_cast<int32_t>(PropAsInt64(v)); }, Property));
  Columns.push_back(ValueColumn<T>(
      std::move(OutColumn), TPropKind::Integer, [Pair](const T& i) { return TPropValue(int64_t{(i.*Pair).OutValue}); },
      [Pair](T& i, const TPropValue& v) { (i.*Pair).OutValue = static_cast<int32_t>(PropAsInt64(v)); }, Property));
}

// IsSchemaConstraint: E is the failure of a NOT NULL, CHECK, UNIQUE or FOREIGN KEY constraint.
// ConstraintMessage: what such a failure means for the record: Kind is the record's kind ("rule"),
// Record its name or number, Columns the list's columns (NAME first) with the properties they
// store. Detail is SQLite's message; Deleting says the row was being deleted.
bool IsSchemaConstraint(const ESQLiteException& E);
std::string ConstraintMessage(const std::string& Kind, const std::string& Record,
                              const std::vector<std::pair<std::string, std::string>>& Columns,
                              const std::string& Detail, bool Deleting);

// ---- the list ---------------------------------------------------------------------------------

template <typename T, typename TBase = TManagedList<T>>
class TCoreManagedObjectList : public TBase {
  static_assert(std::is_base_of_v<TManagedList<T>, TBase>);
  static constexpr bool kBaseHasLock = std::is_base_of_v<TCoreLock, TBase>;
  struct TNoLock {};

 public:
  using TItems = std::span<T* const>;

  // DB null: memory only (no statement is ever built). BaseArgs go to TBase's constructor.
  template <typename... A>
  explicit TCoreManagedObjectList(TSQLiteDB* DB, A&&... BaseArgs) : TBase(std::forward<A>(BaseArgs)...), FDB(DB) {}
  TCoreManagedObjectList(const TCoreManagedObjectList&) = delete;
  TCoreManagedObjectList& operator=(const TCoreManagedObjectList&) = delete;
  ~TCoreManagedObjectList() override = default;

  TSQLiteDB* DB() const { return FDB; }

  // The list lock (re-entrant). LockCount is meaningful to the holder only.
  void LockList() { ListLock().Lock(); }
  void UnlockList() { ListLock().Unlock(); }
  void lock() { LockList(); }
  void unlock() { UnlockList(); }
  int32_t LockCount() const { return ListLock().LockDepth(); }

  // Replaces the items with the rows of the table in load order. REQUIRES: both locks.
  void LoadFromDB() {
    TSQLiteDB& db = Store();
    this->Clear();
    {
      TSQLiteQuery q(db, BuildSelectSQL(GetTableName(), GetOrderByColumn()));
      while (q->Next()) this->Add(CreateItemFromRow());
    }
    AfterLoad();
  }

  // Stores Items as new rows in one transaction and sets their IDs to the rows' IDs.
  // REQUIRES: both locks.
  void InsertItems(TItems Items) {
    const T* current = nullptr;
    try {
      TSQLiteTransaction tx(Store());
      {
        TSQLiteQuery q(Store(), BuildInsertSQL(GetTableName(), ColumnNames()));
        for (T* item : Items) {
          current = item;
          BindFields(*item);
          q->Exec();
          item->ID = static_cast<uint32_t>(q->LastInsertRowId());
        }
      }
      current = nullptr;
      // Only the new items: re-indexing the whole list would make every add cost the list.
      for (T* item : Items) this->IndexItem(*item);
      AfterInsert(Items);
      tx.Commit();
    } catch (const ESQLiteException& e) {
      RaiseConstraint(e, current ? current : (Items.empty() ? nullptr : Items.front()), false);
    }
  }

  // Writes Items over their rows (by ID) in one transaction; the items are not changed.
  // REQUIRES: both locks.
  void UpdateItems(TItems Items) {
    const T* current = nullptr;
    try {
      TSQLiteTransaction tx(Store());
      {
        TSQLiteQuery q(Store(), BuildUpdateSQL(GetTableName(), ColumnNames()));
        for (T* item : Items) {
          current = item;
          BindFields(*item);
          q->SetParamByNameAsInt64("ID", item->ID);
          q->Exec();
        }
      }
      current = nullptr;
      AfterUpdate(Items);
      tx.Commit();
    } catch (const ESQLiteException& e) {
      RaiseConstraint(e, current ? current : (Items.empty() ? nullptr : Items.front()), false);
    }
  }

  // Takes the locks, appends Item and stores it. A new record's ID is the row's: whatever ID
  // Item carries is dropped (memory-only lists keep it). If storing fails the item is removed
  // again and the exception passes on.
  T& AddItem(std::unique_ptr<T> Item) {
    TDBLock dbLock(FDB);
    std::lock_guard listLock(*this);
    if (FDB) Item->ID = 0;
    T& added = *Item;
    this->Add(std::move(Item));
    if (!FDB) return added;
    try {
      T* items[] = {&added};
      InsertItems(items);
    } catch (...) {
      this->Remove(&added);
      throw;
    }
    return added;
  }

  // Takes the locks and makes the item with Edited's ID equal to Edited: the row (and child
  // rows) first, then, once committed, the live item. Returns the live item. ESoftException
  // "Object for this action was not found" when no item has that ID; a failed write changes
  // neither the item nor the table.
  T& UpdateItem(const T& Edited) {
    TDBLock dbLock(FDB);
    std::lock_guard listLock(*this);
    T& live = this->FindByID(Edited.ID);
    std::unique_ptr<T> copy = CloneItem(Edited);
    if (FDB) {
      T* items[] = {copy.get()};
      UpdateItems(items);
    }
    AssignItem(live, *copy);
    ItemChanged(live, TItemAction::iaUpdated);
    ItemUpdated(live);
    return live;
  }

  // Takes the locks, finds the item named by the child "id" of the reader's current element,
  // loads the element into a copy of it and stores that copy with UpdateItem. A malformed
  // element changes nothing.
  T& UpdateFromXML(TXMLReader& Reader) {
    TDBLock dbLock(FDB);
    std::lock_guard listLock(*this);
    const uint32_t id = Reader.ReadCardinal("id");
    std::unique_ptr<T> copy = CloneItem(this->FindByID(id));
    copy->LoadFromXML(Reader);
    copy->ID = id;
    return UpdateItem(*copy);
  }

  // Deletes the row of ID (its child rows follow by cascade), then the item. The row is deleted
  // even when no item has that ID, which then raises "Object for this action was not found".
  // REQUIRES: both locks.
  void DeleteByID(uint32_t ID) {
    if (FDB) {
      try {
        TSQLiteQuery q(*FDB, "DELETE FROM " + GetTableName() + " WHERE ID = :ID");
        q->SetParamByNameAsInt64("ID", ID);
        q->Exec();
      } catch (const ESQLiteException& e) {
        RaiseConstraint(e, this->TryFindByID(ID), true);
      }
    }
    this->Delete(this->IndexOfID(ID));
    AfterDelete();
  }

  // Moves the item in memory; positions are stored by the lists that keep them.
  void MoveItem(int FromIndex, int ToIndex) {
    this->Move(FromIndex, ToIndex);
    ItemChanged((*this)[ToIndex], TItemAction::iaMoved);
  }

  virtual std::string GetTableName() const = 0;
  // The kind of record the list holds, as messages name it: "rule", "address group".
  virtual std::string ItemKind() const {
    std::string kind = GetTableName();
    for (char& c : kind) c = c == '_' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return kind;
  }

  // Reports each record that was repaired while the table was loaded (once per record and load).
  std::function<void(const std::string& Message)> OnLogWarning;

 protected:
  // Builds one item from the current row of the open query: ID, NAME, then every column.
  virtual std::unique_ptr<T> CreateItemFromRow() {
    std::unique_ptr<T> item = this->CreateItem();
    const TSQLiteDB& db = Store();
    item->ID = static_cast<uint32_t>(db.GetFieldByNameAsInt64("ID"));
    item->Name = db.GetFieldByNameAsString("NAME");
    for (const TListColumn<T>& c : Columns())
      if (c.Read) c.Read(db, db.FieldIndex(c.Name), *item);
    RepairLoaded(*item);
    return item;
  }

  // Makes a record read from the table one that documents can carry: what RepairRecord
  // changed is reported once for the record. Lists whose records need more (a rule that is
  // switched off) override it.
  virtual void RepairLoaded(T& Item) {
    const TRecordRepair repair = RepairRecord(Item, *this->CreateItem());
    if (!repair.Empty()) ReportRepair(Item, repair.Notes, "");
  }
  void ReportRepair(const T& Item, const std::vector<std::string>& Notes, const std::string& Consequence) {
    std::string text = Capitalized(ItemKind()) + " " + std::to_string(Item.ID) + " as stored could not be sent as it was: ";
    for (size_t i = 0; i < Notes.size(); ++i) text += (i ? "; " : "") + Notes[i];
    text += Consequence;
    if (OnLogWarning) OnLogWarning(text);
  }
  virtual std::string GetOrderByColumn() const { return "ID"; }
  // Appends the list's own column names (after NAME), in order.
  virtual void GetFieldNames(std::vector<std::string>& List) const {
    for (const TListColumn<T>& c : Columns()) List.push_back(c.Name);
  }
  // Binds every named parameter of the item.
  virtual void BindFields(const T& Item) {
    TSQLiteDB& db = Store();
    // An empty name binds NULL, which NAME NOT NULL refuses: every record needs a name.
    db.SetParamByNameAsString("NAME", Item.Name);
    for (const TListColumn<T>& c : Columns()) c.Bind(db, db.ParamIndex(c.Name), Item);
  }
  // The list's columns after NAME; none by default.
  virtual const std::vector<TListColumn<T>>& Columns() const {
    static const std::vector<TListColumn<T>> none;
    return none;
  }

  virtual void ItemChanged(T& Item, TItemAction Action) {
    (void)Item;
    (void)Action;
  }
  // Run inside the insert / update transaction after the rows were written (child rows).
  virtual void AfterInsert(TItems Items) {
    (void)Items;
    ListChanged();
  }
  virtual void AfterUpdate(TItems Items) {
    (void)Items;
    ListChanged();
  }
  virtual void AfterLoad() { ListChanged(); }
  virtual void AfterDelete() { ListChanged(); }
  // After UpdateItem changed a listed item in place.
  virtual void ItemUpdated(T& Item) {
    (void)Item;
    ListChanged();
  }

 public:
  // Any change of the list's contents or of an item's stored fields; passes on to TBase's own
  // handler when it has one.
  virtual void ListChanged() {
    if constexpr (requires(TBase& b) { b.TBase::ListChanged(); }) TBase::ListChanged();
  }

 protected:

  // Copies the stored state of Source into Target; lists whose items own child lists that
  // Assign does not copy override this.
  virtual void AssignItem(T& Target, const T& Source) const { Target.Assign(Source); }
  std::unique_ptr<T> CloneItem(const T& Source) const {
    std::unique_ptr<T> copy = this->CreateItem();
    AssignItem(*copy, Source);
    return copy;
  }

  // The item's position in the list, also for a copy of a listed item (by ID).
  int PositionOf(const T& Item) const {
    const int i = this->IndexOf(&Item);
    return i >= 0 ? i : this->IndexOfID(Item.ID);
  }

  void ItemAdding(T& Item) override {
    TBase::ItemAdding(Item);
    ItemChanged(Item, TItemAction::iaAdded);
  }
  void ItemRemoving(T& Item) override {
    TBase::ItemRemoving(Item);
    ItemChanged(Item, TItemAction::iaRemoved);
  }

 private:
  // The database lock when there is a database.
  class TDBLock {
   public:
    explicit TDBLock(TSQLiteDB* DB) : FDB(DB) {
      if (FDB) FDB->Lock();
    }
    ~TDBLock() {
      if (FDB) FDB->Unlock();
    }
    TDBLock(const TDBLock&) = delete;
    TDBLock& operator=(const TDBLock&) = delete;

   private:
    TSQLiteDB* FDB;
  };

  static std::string Capitalized(std::string Text) {
    if (!Text.empty()) Text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(Text[0])));
    return Text;
  }

  // A failure of one of the schema's constraints in the record's words; anything else (a
  // trigger's own refusal, a full disk) passes on as it is.
  [[noreturn]] void RaiseConstraint(const ESQLiteException& E, const T* Item, bool Deleting) const {
    if (!IsSchemaConstraint(E)) throw;
    std::string record;
    if (Item && !Item->Name.empty()) record = "\"" + Item->Name + "\"";
    else if (Item && Item->ID != 0) record = std::to_string(Item->ID);
    std::vector<std::pair<std::string, std::string>> columns{{"NAME", "Name"}};
    for (const TListColumn<T>& c : Columns()) columns.emplace_back(c.Name, c.Property);
    throw ESoftException(ConstraintMessage(ItemKind(), record, columns, E.Detail(), Deleting));
  }

  // The database of a stored list; raises for a list kept in memory only.
  TSQLiteDB& Store() const {
    if (!FDB) throw EListError("The " + GetTableName() + " list is not stored");
    return *FDB;
  }

  std::vector<std::string> ColumnNames() const {
    std::vector<std::string> names{"NAME"};
    GetFieldNames(names);
    return names;
  }

  TCoreLock& ListLock() const {
    if constexpr (kBaseHasLock) return const_cast<TCoreLock&>(static_cast<const TCoreLock&>(*this));
    else return const_cast<TCoreLock&>(FLock);
  }

  TSQLiteDB* FDB;
  // The list lock, guarding the items, unless TBase has one.
  [[no_unique_address]] std::conditional_t<kBaseHasLock, TNoLock, TCoreLock> FLock;
};

}  // namespace qs
