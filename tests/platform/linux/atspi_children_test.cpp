// Child questions against libatspi's cached child lists. libatspi reads a cached list by index
// without a bound; a list that shrank while the caller waited on the bus must answer nothing past
// its new end instead of handing out whatever the old slots still point at.
#include "platform/linux/atspi_children.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

// libatspi's own loop: while it is set, cached answers are used, as in a program whose events run.
extern "C" GMainLoop* atspi_main_loop;

namespace glossweave {
namespace {

struct Unref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
using Owned = std::unique_ptr<AtspiAccessible, Unref>;

class AtspiChildAtIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_ = g_main_loop_new(nullptr, FALSE);
    previousLoop_ = atspi_main_loop;
    atspi_main_loop = loop_;
    application_ = static_cast<AtspiApplication*>(g_object_new(atspi_application_get_type(), nullptr));
    application_->cache = ATSPI_CACHE_DEFAULT;
  }
  void TearDown() override {
    g_object_unref(application_);
    atspi_main_loop = previousLoop_;
    g_main_loop_unref(loop_);
  }

  // An element of the application whose children libatspi holds in its cache.
  Owned makeAccessible() {
    auto* accessible = static_cast<AtspiAccessible*>(g_object_new(ATSPI_TYPE_ACCESSIBLE, nullptr));
    accessible->parent.app = static_cast<AtspiApplication*>(g_object_ref(application_));
    return Owned(accessible);
  }

  GMainLoop* loop_ = nullptr;
  GMainLoop* previousLoop_ = nullptr;
  AtspiApplication* application_ = nullptr;
};

TEST_F(AtspiChildAtIndexTest, AListThatShrankIsReadOnlyWithinItsNewLength) {
  Owned parent = makeAccessible();
  std::vector<Owned> children;
  for (int i = 0; i < 4; ++i) {
    children.push_back(makeAccessible());
    g_ptr_array_add(parent->children, g_object_ref(children.back().get()));
  }
  parent->cached_properties |= ATSPI_CACHE_CHILDREN;
  // Counted as four; then two children left while the caller waited on the bus. Their old slots
  // still point at them.
  g_ptr_array_set_size(parent->children, 2);

  const struct {
    int index;
    AtspiAccessible* expected;
  } cases[] = {{-1, nullptr}, {0, children[0].get()}, {1, children[1].get()},
               {2, nullptr},  {3, nullptr},           {4096, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    Owned child(atspiChildAtIndex(parent.get(), c.index, nullptr));
    EXPECT_EQ(child.get(), c.expected);
  }
  EXPECT_EQ(atspiChildAtIndex(nullptr, 0, nullptr), nullptr);
}

}  // namespace
}  // namespace glossweave
