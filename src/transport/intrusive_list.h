// IntrusiveList: a doubly linked list of objects that carry their own link
// (a ListLink member named in the list's type), so that adding, removing
// and popping allocate nothing and cannot fail: the lists a failure path
// touches (the loop's dirty queue, the message budget's holders and waiters)
// are of this kind. An object is in at most one list per link; the list owns
// none of them, and an object leaves its lists before it is destroyed.
#pragma once

#include "base/assert.h"

namespace morv::transport {

template <typename T>
class ListLink {
 public:
  ListLink() = default;
  ListLink(const ListLink&) = delete;
  ListLink& operator=(const ListLink&) = delete;
  ~ListLink() { MORV_ASSERT(!linked_); }

  bool linked() const { return linked_; }

 private:
  template <typename U, ListLink<U> U::*>
  friend class IntrusiveList;
  T* prev_ = nullptr;
  T* next_ = nullptr;
  bool linked_ = false;
};

template <typename T, ListLink<T> T::*Link>
class IntrusiveList {
 public:
  IntrusiveList() = default;
  IntrusiveList(const IntrusiveList&) = delete;
  IntrusiveList& operator=(const IntrusiveList&) = delete;

  bool empty() const { return head_ == nullptr; }
  T* front() const { return head_; }
  static T* next(const T& item) { return (item.*Link).next_; }
  static bool contains(const T& item) { return (item.*Link).linked_; }

  void PushBack(T& item) noexcept {
    ListLink<T>& link = item.*Link;
    MORV_ASSERT(!link.linked_);
    link.linked_ = true;
    link.prev_ = tail_;
    link.next_ = nullptr;
    (tail_ != nullptr ? (tail_->*Link).next_ : head_) = &item;
    tail_ = &item;
  }
  // No effect on an item not in the list.
  void Remove(T& item) noexcept {
    ListLink<T>& link = item.*Link;
    if (!link.linked_) return;
    (link.prev_ != nullptr ? (link.prev_->*Link).next_ : head_) = link.next_;
    (link.next_ != nullptr ? (link.next_->*Link).prev_ : tail_) = link.prev_;
    link.prev_ = link.next_ = nullptr;
    link.linked_ = false;
  }
  T* PopFront() noexcept {
    T* item = head_;
    if (item != nullptr) Remove(*item);
    return item;
  }

 private:
  T* head_ = nullptr;
  T* tail_ = nullptr;
};

}  // namespace morv::transport
