// The host's suites as a module sees them through the procedure tables.
#include "ryx/imagehost/suites.h"

#include <gtest/gtest.h>

namespace imagehost {
namespace {

// The key shared by the count item and by each object that follows it.
constexpr DescriptorKey kList = FourCC("MUlK");

// count MUlK 2, two objects, then a boolean.
Descriptor List() {
  Descriptor d;
  DescriptorItem count;
  count.key = kList;
  count.type = kTypeCount;
  count.value = 2;
  d.items.push_back(count);
  // Each object wraps one enumerated item naming a board, so the walk can check that they come
  // back in order.
  for (uint32_t board : {FourCC("1Ebo"), FourCC("3Ebo")}) {
    DescriptorItem o;
    o.key = kList;
    o.type = kTypeObject;
    o.code = FourCC("MUlS");
    o.object = std::make_shared<Descriptor>();
    DescriptorItem e;
    e.key = FourCC("ExBd");
    e.type = kTypeEnumerated;
    e.code = FourCC("NEbo");
    e.value = board;
    o.object->items.push_back(e);
    d.items.push_back(o);
  }
  DescriptorItem b;
  b.key = FourCC("aSpC");
  b.type = kTypeBoolean;
  b.boolean = true;
  d.items.push_back(b);
  return d;
}

// getKeyProc moves to the next item and reports its key and type, and the typed getters read that
// current item; after a count, getObjectProc reads the objects in turn.
TEST(Suites, ReaderWalksKeysAndTheObjectsAfterACount) {
  HostSuites s;
  ReadDescriptorProcs& r = *s.Reader();
  Handle list = s.NewDescriptorHandle(List());
  // A null expected-keys list means nothing can be reported missing at close.
  ReadToken t = r.openReadDescriptorProc(list, nullptr);
  ASSERT_NE(t, nullptr);
  DescriptorKey key = 0;
  DescriptorType type = 0;
  ASSERT_TRUE(r.getKeyProc(t, &key, &type, nullptr));
  EXPECT_EQ(key, kList);
  EXPECT_EQ(type, kTypeCount);
  uint32_t count = 0;
  EXPECT_EQ(r.getCountProc(t, &count), kNoError);
  EXPECT_EQ(count, 2u);
  // The objects follow without a key each.
  for (DescriptorEnum expected : {FourCC("1Ebo"), FourCC("3Ebo")}) {
    // The expected class is passed in through cls.
    DescriptorClass cls = FourCC("MUlS");
    Handle object = nullptr;
    ASSERT_EQ(r.getObjectProc(t, &cls, &object), kNoError);
    ReadToken inner = r.openReadDescriptorProc(object, nullptr);
    ASSERT_TRUE(r.getKeyProc(inner, &key, &type, nullptr));
    DescriptorEnum value = 0;
    EXPECT_EQ(r.getEnumeratedProc(inner, &value), kNoError);
    EXPECT_EQ(value, expected);
    // The inner descriptor has a single item, so its next getKeyProc reports the end.
    EXPECT_FALSE(r.getKeyProc(inner, &key, &type, nullptr));
    EXPECT_EQ(r.closeReadDescriptorProc(inner), kNoError);
    // The handle from getObjectProc belongs to the caller and is disposed here; otherwise
    // LiveHandles would not be 0 at the end.
    s.Handles()->disposeProc(object);
  }
  // A getter of another type on the next item; the reader goes on after it.
  int32_t integer = 0;
  // The items are count, object, object, boolean: the integer getter meets the boolean, returns
  // kWrongType and still uses it up, so no key remains after it.
  EXPECT_EQ(r.getIntegerProc(t, &integer), kWrongType);
  EXPECT_FALSE(r.getKeyProc(t, &key, &type, nullptr));
  // With no items left, a getter reports kParameterMissing even with a null output.
  EXPECT_EQ(r.getBooleanProc(t, nullptr), kParameterMissing);
  EXPECT_EQ(r.closeReadDescriptorProc(t), kNoError);
  s.DisposeHandle(list);
  // All counters must be back to zero after the walk.
  EXPECT_EQ(s.LiveHandles(), 0u);
  EXPECT_EQ(s.OpenReaders(), 0u);
  EXPECT_EQ(s.MisuseCount(), 0u);
}

// The expected-key list is ended by 0; ExCh occurs nowhere in List(), so closing reports
// kParameterMissing.
TEST(Suites, ExpectedKeysThatNeverCameAreReportedAtClose) {
  HostSuites s;
  ReadDescriptorProcs& r = *s.Reader();
  Handle list = s.NewDescriptorHandle(List());
  const DescriptorKey keys[] = {FourCC("ExBd"), FourCC("ExCh"), 0};
  ReadToken t = r.openReadDescriptorProc(list, keys);
  // Null outputs are accepted, and the loop only drains the reader.
  while (r.getKeyProc(t, nullptr, nullptr, nullptr)) {
  }
  EXPECT_EQ(r.closeReadDescriptorProc(t), kParameterMissing);
  s.DisposeHandle(list);
}

TEST(Suites, WriterBuildsADescriptorWithObjects) {
  HostSuites s;
  WriteDescriptorProcs& w = *s.Writer();
  WriteToken inner = w.openWriteDescriptorProc();
  EXPECT_EQ(w.putEnumeratedProc(inner, FourCC("ExBd"), FourCC("NEbo"), FourCC("1Ebo")), kNoError);
  EXPECT_EQ(w.putBooleanProc(inner, FourCC("aSpC"), 1), kNoError);
  Handle object = nullptr;
  ASSERT_EQ(w.closeWriteDescriptorProc(inner, &object), kNoError);
  WriteToken outer = w.openWriteDescriptorProc();
  EXPECT_EQ(w.putCountProc(outer, kList, 1), kNoError);
  EXPECT_EQ(w.putObjectProc(outer, kList, FourCC("MUlS"), object), kNoError);
  // The object handle is disposed before the outer descriptor is closed, yet it still appears in
  // the result, so putObjectProc must keep the object's content.
  s.Handles()->disposeProc(object);
  Handle result = nullptr;
  ASSERT_EQ(w.closeWriteDescriptorProc(outer, &result), kNoError);
  Descriptor d;
  ASSERT_TRUE(s.HandleDescriptor(result, &d));
  EXPECT_EQ(DescriptorToText(d),
            "count MUlK 1\nobject MUlK MUlS {\n  enum ExBd NEbo 1Ebo\n  boolean aSpC true\n}\n");
  s.DisposeHandle(result);
  EXPECT_EQ(s.LiveHandles(), 0u);
  EXPECT_EQ(s.OpenWriters(), 0u);
}

// Seven misuses are counted: disposing and locking a foreign handle, the second dispose of h, a
// size query on the stale h, a foreign read token, a foreign write token and freeing a foreign
// buffer.
TEST(Suites, ForeignOrStaleHandlesBuffersAndTokensAreRefused) {
  HostSuites s;
  int local = 0;
  auto foreign = reinterpret_cast<Handle>(&local);
  s.Handles()->disposeProc(foreign);
  EXPECT_EQ(s.Handles()->lockProc(foreign, 0), nullptr);
  Handle h = s.Handles()->newProc(8);
  s.Handles()->disposeProc(h);
  s.Handles()->disposeProc(h);  // twice
  EXPECT_EQ(s.Handles()->getSizeProc(h), 0);
  EXPECT_EQ(s.Reader()->closeReadDescriptorProc(reinterpret_cast<ReadToken>(&local)), kBadParameter);
  EXPECT_EQ(s.Writer()->putBooleanProc(reinterpret_cast<WriteToken>(&local), 1, 1), kBadParameter);
  s.Buffers()->freeProc(reinterpret_cast<BufferID>(&local));
  EXPECT_EQ(s.MisuseCount(), 7u);
  // Negative sizes fail, returning null or kOutOfMemory and leaving the buffer ID null.
  EXPECT_EQ(s.Handles()->newProc(-1), nullptr);
  BufferID b = nullptr;
  EXPECT_EQ(s.Buffers()->allocateProc(-5, &b), kOutOfMemory);
  EXPECT_EQ(b, nullptr);
}

TEST(Suites, HandlesAndBuffersKeepTheirBytes) {
  HostSuites s;
  HandleProcs& h = *s.Handles();
  Handle a = h.newProc(3);
  auto* p = static_cast<uint8_t*>(h.lockProc(a, 0));
  ASSERT_NE(p, nullptr);
  p[0] = 7;
  // A locked handle cannot be resized, which gives kOutOfMemory; after unlocking, it grows to 100
  // bytes and keeps its first byte.
  EXPECT_EQ(h.setSizeProc(a, 100), kOutOfMemory);  // locked blocks do not move
  h.unlockProc(a);
  EXPECT_EQ(h.setSizeProc(a, 100), kNoError);
  EXPECT_EQ(h.getSizeProc(a), 100);
  EXPECT_EQ(static_cast<uint8_t*>(h.lockProc(a, 0))[0], 7);
  h.disposeProc(a);

  // With the limit set to 1, the first allocation succeeds and the second gets kOutOfMemory.
  s.FailBufferAllocationsAfter(1);
  BufferID b1 = nullptr, b2 = nullptr;
  EXPECT_EQ(s.Buffers()->allocateProc(16, &b1), kNoError);
  EXPECT_EQ(s.Buffers()->allocateProc(16, &b2), kOutOfMemory);
  EXPECT_NE(s.Buffers()->lockProc(b1, 0), nullptr);
  s.Buffers()->freeProc(b1);
  // Freeing the one buffer that was allocated leaves none live and no misuse.
  EXPECT_EQ(s.LiveBuffers(), 0u);
  EXPECT_EQ(s.MisuseCount(), 0u);
}

}  // namespace
}  // namespace imagehost
