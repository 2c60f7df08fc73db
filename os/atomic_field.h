// atomic_field.h: atomic access to a plain field that several tasks touch.
//
// Some shared fields live in structures whose layout is fixed (the public
// records of lyr.h, tables sized with calloc) and so cannot be std::atomic.
// Every access of such a field from any file goes through these helpers,
// never a plain read or write, so the field has one discipline everywhere.
// Counters that are only shown use the relaxed order.
#ifndef LYR_OS_ATOMIC_FIELD_H
#define LYR_OS_ATOMIC_FIELD_H

#include <atomic>

namespace lyr {

template <class T>
inline T AtomicLoad(const T& field, std::memory_order order = std::memory_order_seq_cst) {
    return std::atomic_ref<T>(const_cast<T&>(field)).load(order);
}

template <class T, class V>
inline void AtomicStore(T& field, V value, std::memory_order order = std::memory_order_seq_cst) {
    std::atomic_ref<T>(field).store(static_cast<T>(value), order);
}

// Adds and returns the value before.
template <class T, class V>
inline T AtomicAdd(T& field, V delta, std::memory_order order = std::memory_order_seq_cst) {
    return std::atomic_ref<T>(field).fetch_add(static_cast<T>(delta), order);
}

template <class T, class V>
inline T AtomicExchange(T& field, V value, std::memory_order order = std::memory_order_seq_cst) {
    return std::atomic_ref<T>(field).exchange(static_cast<T>(value), order);
}

// Replaces `expected` by `desired`: true when it did, else `expected`
// receives the value found.
template <class T>
inline bool AtomicCompareExchange(T& field, T& expected, T desired, std::memory_order success,
                                  std::memory_order failure) {
    return std::atomic_ref<T>(field).compare_exchange_strong(expected, desired, success, failure);
}

}  // namespace lyr

#endif  // LYR_OS_ATOMIC_FIELD_H
