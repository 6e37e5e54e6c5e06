/*
 * Tests small ownership helpers: a scope guard that runs an action once, a nothrow make_unique, a
 * resizable mmap-backed buffer, and an allocator adaptor that wipes blocks before giving them
 * back. It also tests a string type that wipes itself and unique_ptr deleters for two OpenSSL
 * types. The helper types Counted and Checking_Allocator record what happened in static fields, so
 * each test resets those fields before use.
 */
#include "backup/qorv/make_unique_nothrow.h"
#include "backup/qorv/mmap_buffer.h"
#include "backup/qorv/openssl_free.h"
#include "backup/qorv/scoped_deleter.h"
#include "platform/security/secure_allocator.h"
#include "platform/security/secure_string.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace {

TEST(Scoped_Deleter, runs_its_action_exactly_once_on_every_path)
{
  int runs = 0;
  {
    auto d = make_deleter([&] { ++runs; });
  }
  EXPECT_EQ(runs, 1);

  runs = 0;
  {
    auto d = make_deleter([&] { ++runs; });
    // reset runs the action at once; a second reset and the scope's end run it no more.
    d.reset();
    EXPECT_EQ(runs, 1);
    d.reset();
  }
  EXPECT_EQ(runs, 1);

  runs = 0;
  {
    auto d = make_deleter([&] { ++runs; });
    // release disarms the guard, so the action never runs.
    d.release();
  }
  EXPECT_EQ(runs, 0);

  runs = 0;
  try {
    // Leaving the scope by an exception also runs the action once.
    auto d = make_deleter([&] { ++runs; });
    throw std::runtime_error("early exit");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(runs, 1);

  runs = 0;
  {
    auto a = make_deleter([&] { ++runs; });
    auto b = std::move(a);  // the action moves with it and runs once
    static_assert(!std::is_copy_constructible<decltype(b)>::value,
                  "a copied guard would run its action twice");
  }
  EXPECT_EQ(runs, 1);
}

// Counts constructions; its own nothrow allocation can be made to fail.
struct Counted {
  // Static, so the values persist across tests; each test sets them before use.
  static int constructed;
  static bool exhausted;
  explicit Counted(int v) : value(v)
  {
    ++constructed;
    if (v < 0)
      throw std::invalid_argument("negative");
  }
  // With exhausted set this returns null, and make_unique_nothrow must then return null without
  // running the constructor.
  static void* operator new(std::size_t n, const std::nothrow_t& nt) noexcept
  {
    return exhausted ? nullptr : ::operator new(n, nt);
  }
  // The nothrow delete frees the memory if the constructor throws after a nothrow new; the plain
  // one serves unique_ptr's delete.
  static void operator delete(void* p, const std::nothrow_t& nt) noexcept { ::operator delete(p, nt); }
  static void operator delete(void* p) noexcept { ::operator delete(p); }
  int value;
};
int Counted::constructed = 0;
bool Counted::exhausted = false;

TEST(Make_Unique_Nothrow, out_of_memory_gives_null_and_no_construction)
{
  Counted::constructed = 0;
  Counted::exhausted = true;
  EXPECT_EQ(make_unique_nothrow<Counted>(1), nullptr);
  EXPECT_EQ(Counted::constructed, 0);

  Counted::exhausted = false;
  const std::unique_ptr<Counted> p = make_unique_nothrow<Counted>(7);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->value, 7);
  // A throwing constructor passes its exception on; the sanitizer build sees any leak.
  EXPECT_THROW(make_unique_nothrow<Counted>(-1), std::invalid_argument);
}

TEST(Mmap_Buffer, resizing_keeps_what_fits_and_new_bytes_are_zero)
{
  // The pattern i % 251 + 1 runs 1..251 and never 0, so a kept byte can't pass for a new zero
  // byte.
  mmap_buffer buf(4096);
  ASSERT_NE(buf.buff(), nullptr);
  ASSERT_EQ(buf.size(), 4096u);
  for (std::size_t i = 0; i < buf.size(); ++i)
    buf.buff()[i] = static_cast<char>(i % 251 + 1);

  // Growing to 1 MiB must keep the first 4096 bytes and zero the rest.
  ASSERT_TRUE(buf.alloc(1 << 20));
  ASSERT_EQ(buf.size(), 1u << 20);
  for (std::size_t i = 0; i < 4096; ++i)
    ASSERT_EQ(buf.buff()[i], static_cast<char>(i % 251 + 1)) << i;
  EXPECT_TRUE(std::all_of(buf.buff() + 4096, buf.buff() + buf.size(), [](char c) { return c == 0; }));

  // Shrinking to 1024 keeps that prefix.
  ASSERT_TRUE(buf.alloc(1024));
  ASSERT_EQ(buf.size(), 1024u);
  for (std::size_t i = 0; i < 1024; ++i)
    ASSERT_EQ(buf.buff()[i], static_cast<char>(i % 251 + 1)) << i;

  // alloc(0) succeeds and frees the region: null pointer, size 0.
  EXPECT_TRUE(buf.alloc(0));
  EXPECT_EQ(buf.buff(), nullptr);
  EXPECT_EQ(buf.size(), 0u);

  mmap_buffer empty(0);
  EXPECT_EQ(empty.buff(), nullptr);
  EXPECT_TRUE(empty.alloc(10));  // an empty buffer can grow from nothing
  EXPECT_EQ(empty.size(), 10u);
}

TEST(Mmap_Buffer, a_failed_mapping_keeps_the_old_region_and_moves_hand_it_over)
{
  mmap_buffer buf(100);
  ASSERT_NE(buf.buff(), nullptr);
  std::strcpy(buf.buff(), "kept");
  // Half the address space cannot be mapped, so alloc returns false and the old region, its size
  // and its text stay.
  EXPECT_FALSE(buf.alloc(static_cast<std::size_t>(-1) / 2));  // no such mapping
  EXPECT_EQ(buf.size(), 100u);
  EXPECT_STREQ(buf.buff(), "kept");

  // A move hands over the region and leaves the source null with size 0; move assignment does the
  // same.
  mmap_buffer moved(std::move(buf));
  EXPECT_EQ(buf.buff(), nullptr);
  EXPECT_EQ(buf.size(), 0u);
  EXPECT_STREQ(moved.buff(), "kept");
  mmap_buffer other(10);
  other = std::move(moved);
  EXPECT_STREQ(other.buff(), "kept");
  EXPECT_EQ(moved.buff(), nullptr);
  static_assert(!std::is_copy_constructible<mmap_buffer>::value, "a copy would unmap twice");

  // A constructor whose mapping fails leaves the buffer null with size 0.
  mmap_buffer huge(static_cast<std::size_t>(-1) / 2);
  EXPECT_EQ(huge.buff(), nullptr);
  EXPECT_EQ(huge.size(), 0u);
}

// Checks, at the moment a block is given back, that every byte of it is zero.
template <class T>
struct Checking_Allocator : std::allocator<T> {
  // Declared so that rebinding yields Checking_Allocator<U>, not a std::allocator<U> inherited
  // from the base, which would skip the checks.
  template <class U>
  struct rebind {
    using other = Checking_Allocator<U>;
  };
  static int released;
  static int dirty;
  Checking_Allocator() = default;
  template <class U>
  Checking_Allocator(const Checking_Allocator<U>&) noexcept
  {
  }
  // Counts every release and counts it as dirty if any byte is nonzero at that moment, then frees
  // the block.
  void deallocate(T* p, std::size_t n)
  {
    ++released;
    const unsigned char* const b = reinterpret_cast<const unsigned char*>(p);
    if (!std::all_of(b, b + n * sizeof(T), [](unsigned char c) { return c == 0; }))
      ++dirty;
    std::allocator<T>::deallocate(p, n);
  }
};
template <class T>
int Checking_Allocator<T>::released = 0;
template <class T>
int Checking_Allocator<T>::dirty = 0;

TEST(Secure_Allocator, every_block_is_zero_when_it_is_released)
{
  using Checked_String =
      std::basic_string<char, std::char_traits<char>, secure_allocator<char, Checking_Allocator<char>>>;
  Checking_Allocator<char>::released = 0;
  Checking_Allocator<char>::dirty = 0;
  {
    // Two heap blocks in all, the first for 100 chars and the second after growth, and both must
    // be zero when released.
    Checked_String s(100, 'p');
    s.append(1000, 'q');  // grows: the first block goes back while the string lives on
  }
  EXPECT_EQ(Checking_Allocator<char>::released, 2);
  EXPECT_EQ(Checking_Allocator<char>::dirty, 0);

  // Rebinding keeps the wiping: a container of another element type still wipes.
  using Rebound = std::allocator_traits<secure_allocator<char, Checking_Allocator<char>>>::rebind_alloc<int>;
  Checking_Allocator<int>::released = 0;
  Checking_Allocator<int>::dirty = 0;
  {
    // 64 nonzero ints in one block; the rebound allocator must zero it before release.
    std::vector<int, Rebound> v(64, 0x5a5a5a5a);
  }
  EXPECT_EQ(Checking_Allocator<int>::released, 1);
  EXPECT_EQ(Checking_Allocator<int>::dirty, 0);
}

// Builds a string in raw storage, destroys it, and says whether any four bytes of the secret
// are still there.
bool secret_left_after_release(const std::string& secret, bool grow)
{
  // Raw storage outlives the explicit destructor call, so its bytes can be searched afterwards.
  alignas(qorv::Secure_String) unsigned char storage[sizeof(qorv::Secure_String)];
  auto* s = new (storage) qorv::Secure_String(secret.c_str());
  if (grow)
    s->append(64, '#');  // to the heap: the short text stays behind in the inline buffer
  s->~Secure_String();
  const std::string raw(reinterpret_cast<const char*>(storage), sizeof storage);
  // Any 4-byte window of the secret counts as leftover; a secret shorter than 4 bytes is never
  // reported.
  for (std::size_t i = 0; i + 4 <= secret.size(); ++i)
    if (raw.find(secret.substr(i, 4)) != std::string::npos)
      return true;
  return false;
}

TEST(Secure_String, wipes_short_texts_that_live_inside_the_object)
{
  EXPECT_FALSE(secret_left_after_release("hunter2", false));
  EXPECT_FALSE(secret_left_after_release("Pa55w0rd!Secr3", false));
  EXPECT_FALSE(secret_left_after_release("Pa55w0rd!Secr3", true));

  qorv::Secure_String a("topsecret");
  // The moved-to string holds the text, and wipe leaves it empty.
  qorv::Secure_String b(std::move(a));
  EXPECT_EQ(b, "topsecret");
  b.wipe();
  EXPECT_TRUE(b.empty());
}

TEST(OpenSSL_Deleters, free_what_they_own_and_ignore_null)
{
  { std::unique_ptr<BIO, BIO_Free_Trait> none; }
  { std::unique_ptr<X509, X509_Free_Trait> none; }
  // The two null unique_ptrs above check that the deleters accept null; these two own real objects
  // that must be freed.
  std::unique_ptr<BIO, BIO_Free_Trait> bio(BIO_new(BIO_s_mem()));
  ASSERT_NE(bio, nullptr);
  std::unique_ptr<X509, X509_Free_Trait> cert(X509_new());
  ASSERT_NE(cert, nullptr);  // freed at scope end; the sanitizer build reports a leak otherwise
}

} // namespace
