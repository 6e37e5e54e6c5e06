#pragma once
// Appends a whole range to the end of a container, reserving first when the caller knows about
// how many elements will come. The range is walked once, each element computed (its loader run)
// as it is appended: when one throws, the elements before it stay appended and the exception
// reaches the caller.
//
//   push_back(vols_, *volumes | json_spirit::get_obj | transformed(load_volume), volumes->size());
#include <iterator>
#include <type_traits>
#include <utility>

// Reserves room for hint more elements than the container holds; a hint of 0 reserves nothing.
template <class Container>
struct push_back_hint_reserve_helper {
  static void reserve(Container& on, typename Container::size_type hint)
  {
    if (hint != 0)
      on.reserve(on.size() + hint);
  }
};

// Without a hint: the ranges appended here do not know their length, so nothing is reserved.
template <class Container, class Range>
struct push_back_reserve_helper {
  static void reserve(Container&, const Range&) {}
};

namespace qorv_detail {
template <class Container, class Range>
void append_range(Container& on, Range&& from)
{
  for (auto it = std::begin(from), end = std::end(from); it != end; ++it)
    on.push_back(*it);
}
} // namespace qorv_detail

template <class Container, class Range>
Container& push_back(Container& on, Range&& from, typename Container::size_type from_size_hint)
{
  push_back_hint_reserve_helper<Container>::reserve(on, from_size_hint);
  qorv_detail::append_range(on, std::forward<Range>(from));
  return on;
}

template <class Container, class Range>
Container& push_back(Container& on, Range&& from)
{
  push_back_reserve_helper<Container, std::decay_t<Range>>::reserve(on, from);
  qorv_detail::append_range(on, std::forward<Range>(from));
  return on;
}
