#pragma once
// Runs an action when a scope ends, unless it already ran or was released:
//
//   auto cleanup = make_deleter([&] { remove_chunk(); });
//   ...
//   cleanup.release();   // keep the chunk after all
#include <type_traits>
#include <utility>

template <class D>
class Scoped_Deleter {
public:
  explicit Scoped_Deleter(D&& d) : del(std::move(d)), valid(true) {}
  Scoped_Deleter(Scoped_Deleter&& o) : del(std::move(o.del)), valid(o.valid) { o.valid = false; }
  // An action is bound to one scope: copying it would run it twice.
  Scoped_Deleter(const Scoped_Deleter&) = delete;
  Scoped_Deleter& operator=(const Scoped_Deleter&) = delete;
  ~Scoped_Deleter() { reset(); }

  // Runs the action now, if it has not run yet.
  void reset()
  {
    if (!valid)
      return;
    valid = false;  // first, so that an action that ends up here again does not run twice
    del();
  }
  // Abandons the action without running it.
  void release() { valid = false; }

private:
  D del;
  bool valid;
};

template <class D>
Scoped_Deleter<std::decay_t<D>> make_deleter(D&& del)
{
  return Scoped_Deleter<std::decay_t<D>>(std::decay_t<D>(std::forward<D>(del)));
}
