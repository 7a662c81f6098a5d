// Mechanics of the integer-keyed pointer tables (u32hash, u64hash): heap
// entries {next, value, key}, bucket = key & mask. The tables differ only in
// key width and in what Set of a present key and Remove of a missing key
// return, which each table decides in its own file.
#pragma once

#include <cstdlib>
#include <type_traits>

#include "libqm/containers/hash_chain.hpp"

namespace zoxqm::hash {

template <class Table>
Table* IntCreate(zoxqm_u32 numSlots) {
  using Entry = std::remove_pointer_t<std::remove_pointer_t<decltype(Table::slots)>>;
  const zoxqm_u32 n = SlotCount(numSlots);
  if (n == 0) return nullptr;
  auto* t = static_cast<Table*>(std::calloc(1, sizeof(Table)));
  if (t == nullptr) return nullptr;
  t->slots = static_cast<Entry**>(std::calloc(n, sizeof(Entry*)));
  if (t->slots == nullptr) {
    std::free(t);
    return nullptr;
  }
  t->nA = n;
  t->mask = n - 1;
  return t;
}

// Tables with a list of spare entries keep up to this many removed ones
// for the next keys.
inline constexpr zoxqm_u32 kSpareEntries = 1024;

template <class Table>
concept KeepsSpares = requires(Table* t) {
  t->spare;
  t->nSpare;
};

// An entry of a removed key goes to the spare list while it has room.
template <class Table, class Entry>
void IntDropEntry(Table* t, Entry* e) {
  if constexpr (KeepsSpares<Table>) {
    if (t->nSpare < kSpareEntries) {
      e->next = t->spare;
      t->spare = e;
      ++t->nSpare;
      return;
    }
  }
  std::free(e);
}

template <class Table>
void IntFreeSpares(Table* t) {
  if constexpr (KeepsSpares<Table>) {
    while (auto* e = t->spare) {
      t->spare = e->next;
      std::free(e);
    }
    t->nSpare = 0;
  }
}

template <class Table>
void IntEmpty(Table* t) {
  for (zoxqm_u32 i = 0; i < t->nA; ++i) {
    for (auto* e = t->slots[i]; e != nullptr;) {
      auto* next = e->next;
      std::free(e);
      e = next;
    }
    t->slots[i] = nullptr;
  }
  t->nU = 0;
  IntFreeSpares(t);
}

template <class Table>
void IntDestroy(Table* t) {
  if (t == nullptr) return;
  IntEmpty(t);
  std::free(t->slots);
  std::free(t);
}

// The link that points at the entry of key, or nullptr.
template <class Table, class Key>
auto IntFindLink(Table* t, Key key) -> decltype(&t->slots[0]) {
  auto** link = &t->slots[key & t->mask];
  for (; *link != nullptr; link = &(*link)->next) {
    if ((*link)->key == key) return link;
  }
  return nullptr;
}

template <class Table>
bool IntGrow(Table* t) {
  using Entry = std::remove_pointer_t<std::remove_pointer_t<decltype(t->slots)>>;
  const zoxqm_u32 n = DoubledCount(t->nA);
  if (n == 0) return false;
  auto** slots = static_cast<Entry**>(std::calloc(n, sizeof(Entry*)));
  if (slots == nullptr) return false;
  const decltype(t->mask) mask = n - 1;
  for (zoxqm_u32 i = 0; i < t->nA; ++i) {
    for (Entry* e = t->slots[i]; e != nullptr;) {
      Entry* next = e->next;
      e->next = slots[e->key & mask];
      slots[e->key & mask] = e;
      e = next;
    }
  }
  std::free(t->slots);
  t->slots = slots;
  t->nA = n;
  t->mask = mask;
  return true;
}

// Adds a new key (known to be absent): false when out of memory, with the
// table unchanged.
template <class Table, class Key>
bool IntInsert(Table* t, Key key, void* value) {
  using Entry = std::remove_pointer_t<std::remove_pointer_t<decltype(t->slots)>>;
  if (t->nU >= t->nA && !IntGrow(t)) return false;
  Entry* e = nullptr;
  if constexpr (KeepsSpares<Table>) {
    if (t->spare != nullptr) {
      e = t->spare;
      t->spare = e->next;
      --t->nSpare;
    }
  }
  if (e == nullptr) e = static_cast<Entry*>(std::malloc(sizeof(Entry)));
  if (e == nullptr) return false;
  e->key = key;
  e->value = value;
  e->next = t->slots[key & t->mask];
  t->slots[key & t->mask] = e;
  ++t->nU;
  return true;
}

}  // namespace zoxqm::hash
