// sivrekd end to end: real processes on a private bus, clients that reach the daemon through the
// bus only. Every reader kind captures through the project's D-Bus client; gdbus, which this
// project did not write, does it once too; eight clients poll at once; SIGTERM stops the daemon
// while they do; the writing calls are refused to a caller outside the group; bad input is
// answered and the daemon keeps serving.
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include "daemon_rig.h"
#include "host/linux/access_policy.h"
#include "standin_authority.h"

namespace sivrek::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tools::DbusClient;
using Bytes = std::vector<uint8_t>;

// One row per reader kind. The kind string is the value given to --emulate and also the suffix of
// the test's name, so it may hold only characters gtest accepts in a name. The width is checked
// twice: against the size of the image and against the text of the canvas width item.
struct KindCase {
  const char* kind;
  int32_t width;
};

class DaemonKinds : public ::testing::TestWithParam<KindCase> {};

// One client polls while a second connection listens for the signals, so the same capture is seen
// from both sides. The order matters: subscribe, begin capture, fetch the image, compare the
// items, then stop the daemon and read its output.
TEST_P(DaemonKinds, CapturesAFingerThroughTheBus) {
  // The bus is declared before the daemon here and in the other tests. Locals are destroyed in
  // reverse order, so the daemon goes first and does not see its bus vanish during an ordinary
  // cleanup.
  PrivateBus bus;
  Daemon daemon(bus, {"--emulate", GetParam().kind});
  ASSERT_TRUE(daemon.WaitUntilServing()) << daemon.output();

  DbusClient client(bus.address());
  const int32_t handle = WaitForReader(client);
  ASSERT_GT(handle, 0);
  // A proxy that owns its connection runs its own event loop thread in sdbus-c++. The handler
  // below therefore runs beside the test's thread, which is why queued is touched only under the
  // lock.
  auto listener = sdbus::createProxy(sdbus::createSessionBusConnectionWithAddress(bus.address()),
                                     kDbusBusName, kDbusObjectPath);
  std::mutex lock;
  std::vector<std::pair<int32_t, int32_t>> queued;
  listener->uponSignal("ActionQueued")
      .onInterface(kDbusInterface)
      .call([&](int32_t code, int32_t count) {
        std::lock_guard guard(lock);
        queued.emplace_back(code, count);
      });
  // Registration is finished before BeginCapture is called. A subscription made afterwards could
  // miss the first ActionQueued signals, and the checks on the finger and the image need them.
  listener->finishRegistration();
  // A start value that is neither 0 nor 1 lets the check below tell an untouched ret from one the
  // call has set.
  int32_t ret = 77;
  client.BeginCapture(handle, ret);
  EXPECT_EQ(ret, 77) << "BeginCapture does not write ret; the value passed comes back";

  std::vector<Received> seen;
  ASSERT_TRUE(PollUntil(client, handle, kActionImage, seen, std::chrono::seconds(30)));
  // Each action fetched was announced, with the queue's count after it was queued; the signal
  // comes on another connection than the reply, so it may come after the fetch.
  for (int i = 0; i < 200; ++i) {
    {
      // The guard lives in its own block so that it is released before the sleep; held across it,
      // the lock would keep the signal handler out. The loop gives up after 200 passes of 10 ms,
      // about 2 s, and the checks that follow then report what is lacking.
      std::lock_guard guard(lock);
      if (std::any_of(queued.begin(), queued.end(),
                      [](const auto& q) { return q.first == kActionImage; }))
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard guard(lock);
    ASSERT_GE(queued.size(), 2u);
    bool placed = false;
    bool image = false;
    for (const auto& [code, count] : queued) {
      // The count is taken after the action was queued, so it includes that action and cannot be
      // 0. The upper limit holds the queue to its bound.
      EXPECT_GE(count, 1);
      EXPECT_LE(count, kActionQueueBound);
      placed = placed || code == kActionFingerPlaced;
      image = image || code == kActionImage;
    }
    EXPECT_TRUE(placed && image);
  }
  // PollUntil was asked for an image, and the checks here rely on that image being the last entry
  // in seen, with the actions fetched before it in order.
  const Received& image = seen.back();
  EXPECT_EQ(image.param1, 1);
  // An image has one byte per pixel, so its size is width times height. For a width of 280 that
  // makes the 100,800 bytes which the gdbus test also expects.
  EXPECT_EQ(image.dataSize, GetParam().width * kImageHeight);
  EXPECT_TRUE(NotFlat(image.image));
  // This has to be a fatal check: with fewer than two entries the unsigned seen.size() - 2 would
  // wrap around and index far outside the vector.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2].code, kActionFingerPlaced);

  // The canvas the host reports, and a block code whose buffer comes back filled.
  std::array<uint8_t, 64> item{};
  int32_t itemRet = 0;
  // The item answers as decimal text and itemRet is the length of that text. A width of 280 comes
  // back as the three characters 280 with itemRet 3, so just that many bytes are compared and the
  // rest of the array is left out.
  client.GetReaderInfo(handle, kInfoCanvasWidth, std::span<uint8_t>(item), itemRet);
  ASSERT_GT(itemRet, 0);
  EXPECT_EQ(std::string(item.begin(), item.begin() + itemRet), std::to_string(GetParam().width));
  // The block is a request followed by room for the answer: kRawRequestSize bytes say what to
  // read, and the 4 bytes after them receive it. The address 200 and the length 4 each fit in one
  // byte, so the other request bytes stay zero.
  Bytes block(kRawRequestSize + 4, 0);
  block[0] = 200;  // address 200, 4 bytes
  block[4] = 4;
  std::array<uint8_t, 64> raw{};
  // The same request goes through the information item as well, in a larger array, so that the two
  // ways of reading can be compared byte for byte.
  std::copy(block.begin(), block.end(), raw.begin());
  int32_t rawRet = 0;
  client.GetReaderInfo(handle, kInfoRawRead, std::span<uint8_t>(raw), rawRet);
  // The two calls count differently. The item returns the request and the data together,
  // kRawRequestSize + 4, while the block control below returns the 4 data bytes alone.
  ASSERT_EQ(rawRet, static_cast<int32_t>(block.size()));
  int32_t blockRet = 0;
  client.CtrlReaderBlock(handle, kControlRawRead, std::span<uint8_t>(block), blockRet);
  EXPECT_EQ(blockRet, 4);
  EXPECT_TRUE(
      std::equal(block.begin() + kRawRequestSize, block.end(), raw.begin() + kRawRequestSize))
      << "the bytes read come back in the block";

  client.StopCapture(handle, ret);
  client.CloseReader(handle, ret);
  // The output is examined after the process has ended, so that the line about the service having
  // stopped has been written by then.
  const Finished f = daemon.process().Stop(SIGTERM);
  EXPECT_TRUE(f.exited);
  EXPECT_EQ(f.status, 0) << daemon.output();
  EXPECT_THAT(daemon.output(), HasSubstr("Service started"));
  EXPECT_THAT(daemon.output(), HasSubstr("Service stopped"));
}

INSTANTIATE_TEST_SUITE_P(EveryKind, DaemonKinds,
                         ::testing::Values(KindCase{"usb1", kImageWidthWide},
                                           KindCase{"usb2", kImageWidthWide},
                                           KindCase{"camera", kImageWidthWide},
                                           KindCase{"composite", kImageWidthWide}),
                         [](const auto& p) { return std::string(p.param.kind); });

// gdbus prints a byte array as a byte string b'...' or b"..." (with escapes) or as
// [byte 0x.., ...].
std::optional<Bytes> ParseGvariantBytes(const std::string& text) {
  // The result is empty when the text holds neither form, or when a byte string has no closing
  // quote. The string form is looked for first, and the list form is tried only if no string was
  // found.
  Bytes out;
  // A byte string is quoted with ' unless it holds one, then with ".
  std::size_t at = text.find("<b'");
  if (at == std::string::npos) at = text.find("<b\"");
  if (at != std::string::npos) {
    // The match begins at the angle bracket that opens the variant: at + 1 is the b, at + 2 the
    // quote actually used, and at + 3 the first character of the content. Only that same quote,
    // unescaped, ends the string.
    const char quote = text[at + 2];
    for (std::size_t i = at + 3; i < text.size(); ++i) {
      const char c = text[i];
      if (c == quote) {
        out.push_back(0);  // a byte string ends in the zero it does not show
        return out;
      }
      if (c != '\\') {
        out.push_back(static_cast<uint8_t>(c));
        continue;
      }
      const char e = text[++i];
      if (e >= '0' && e <= '7') {
        int v = 0;
        int n = 0;
        // An octal escape has at most three digits. For \303 the value goes 3, then 3 * 8 + 0 =
        // 24, then 24 * 8 + 3 = 195. The limit of three keeps a digit that follows the escape from
        // being drawn into it.
        while (n < 3 && text[i] >= '0' && text[i] <= '7') {
          v = v * 8 + (text[i] - '0');
          ++i;
          ++n;
        }
        // The digit loop stops one past the last digit, and the outer loop will advance once more.
        // Without this step back the character after each octal escape would be skipped.
        --i;
        out.push_back(static_cast<uint8_t>(v));
      } else {
        static const std::map<char, uint8_t> named = {
            {'n', '\n'}, {'t', '\t'}, {'r', '\r'}, {'a', 7}, {'b', 8}, {'f', 12}, {'v', 11}};
        auto it = named.find(e);
        // Letters in the table stand for control characters. Whatever else follows a backslash,
        // such as a quote or another backslash, stands for itself.
        out.push_back(it != named.end() ? it->second : static_cast<uint8_t>(e));
      }
    }
    return std::nullopt;
  }
  at = text.find("[byte ");
  if (at == std::string::npos) return std::nullopt;
  const std::size_t end = text.find(']', at);
  // The six characters skipped are the opening bracket, the word byte and a space. gdbus names the
  // type before the first element only, so what is left is a plain list separated by commas.
  std::string list = text.substr(at + 6, end - at - 6);
  for (std::size_t pos = 0; pos < list.size();) {
    // Base 0 makes stoul take the 0x prefix as hexadecimal and stop at the comma. In "0x01, 0xff"
    // the first pass gives 1, finds the comma at 4 and moves to 6, past the comma and the space;
    // the second gives 255 and finds no further comma.
    out.push_back(static_cast<uint8_t>(std::stoul(list.substr(pos), nullptr, 0)));
    pos = list.find(',', pos);
    if (pos == std::string::npos) break;
    pos += 2;
  }
  return out;
}

// Each step starts a gdbus process and compares its printed reply, so the types and the order of
// the results are checked independently of the project's own client.
TEST(DaemonGdbus, OpensBeginsAndFetchesAnImage) {
  PrivateBus bus;
  Daemon daemon(bus, {"--emulate", "camera"});
  ASSERT_TRUE(daemon.WaitUntilServing()) << daemon.output();

  std::string opened;
  for (int i = 0; i < 200; ++i) {
    opened = Gdbus(bus.address(), "OpenReader", "0 0");
    // A handle of 0 or -1 means there is no reader yet, and the call is tried again after 50 ms.
    // Any other text ends the loop, an error message included, which the pattern below then
    // rejects and prints.
    if (opened != "(0,)\n" && opened != "(-1,)\n") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::smatch m;
  // The pattern takes digits alone, so a negative handle does not match. The captured text is
  // passed on as it is, since the following calls are built as command lines.
  ASSERT_TRUE(std::regex_search(opened, m, std::regex(R"(^\((\d+),\))"))) << opened;
  const std::string handle = m[1];
  EXPECT_EQ(Gdbus(bus.address(), "BeginCapture", handle + " 0"), "(0,)\n");

  // A 100,800-byte array of 'a' (a byte string brings one zero more).
  const std::string buffer = "\"<b'" + std::string(kImageWidthWide * kImageHeight, 'a') + "'>\"";
  std::string reply;
  for (int i = 0; i < 600; ++i) {
    reply = Gdbus(bus.address(), "GetSensorAction", handle + " 0 0 " + buffer + " 0");
    // rfind with position 0 is a test for a prefix. A reply starting with code 1 is the image;
    // replies with other codes are passed over, and an error ends the loop at once instead of
    // after all 600 tries.
    if (reply.rfind("(1, ", 0) == 0 || reply.find("Error") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The code and Param1 come first in the reply and DataSize last, with the bytes between them.
  // Both ends are checked as text before the long middle is parsed, and the messages print a short
  // piece of the reply only.
  ASSERT_EQ(reply.rfind("(1, 1, ", 0), 0u) << reply.substr(0, 200);
  EXPECT_TRUE(reply.ends_with(", 100800)\n"))
      << reply.substr(reply.size() > 60 ? reply.size() - 60 : 0);
  const std::optional<Bytes> bytes = ParseGvariantBytes(reply);
  ASSERT_TRUE(bytes.has_value());
  // The reply carries the image alone, DataSize bytes, whatever the size of the array sent.
  ASSERT_EQ(bytes->size(), static_cast<std::size_t>(kImageWidthWide * kImageHeight));
  EXPECT_TRUE(NotFlat(*bytes));
  EXPECT_NE(std::count(bytes->begin(), bytes->end(), 'a'), kImageWidthWide * kImageHeight)
      << "the image went into the buffer";
}

// The methods and signals of an interface in introspection XML, as comparable lines.
std::set<std::string> Members(const std::string& xml) {
  // A set makes the comparison independent of the order in which members are listed, while the
  // arguments stay in order within each line. If the interface is not found the set is empty.
  std::set<std::string> out;
  const std::size_t start = xml.find("<interface name=\"" + std::string(kDbusInterface) + "\"");
  if (start == std::string::npos) return out;
  const std::string body = xml.substr(start, xml.find("</interface>", start) - start);
  // The third group catches the slash of an element without content. The named raw string
  // delimiter is needed because the pattern itself contains a parenthesis followed by a quote,
  // which would end a plain raw string.
  const std::regex member(R"re(<(method|signal) name="(\w+)"\s*(/?)>)re");
  const std::regex arg(R"re(<arg\b([^>]*)/>)re");
  const std::regex attr(R"re((\w+)="([^"]*)")re");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), member);
       it != std::sregex_iterator(); ++it) {
    std::string line = (*it)[1].str() + " " + (*it)[2].str() + "(";
    // An element closed in its own tag has no arguments and no end tag. Searching for one would
    // run on to the end of a later member and credit this one with that member's arguments.
    if ((*it)[3] != "/") {
      // The match position counts from the start of body, so position plus length is the first
      // character after the opening tag.
      const std::size_t from = static_cast<std::size_t>(it->position() + it->length());
      const std::string inner =
          body.substr(from, body.find("</" + (*it)[1].str() + ">", from) - from);
      for (auto a = std::sregex_iterator(inner.begin(), inner.end(), arg);
           a != std::sregex_iterator(); ++a) {
        std::map<std::string, std::string> attrs;
        // The text is copied into a named string because the regex iterator keeps iterators into
        // it; a temporary would be gone before the loop body ran.
        const std::string text = (*a)[1];
        for (auto t = std::sregex_iterator(text.begin(), text.end(), attr);
             t != std::sregex_iterator(); ++t) {
          attrs[(*t)[1]] = (*t)[2];
        }
        // Attributes are looked up by name, so their order in the XML does not matter. A missing
        // one reads as empty text: a signal argument without a direction gives a line that starts
        // with a space, and both sides must then leave it out.
        line += attrs["direction"] + " " + attrs["type"] + " " + attrs["name"] + ", ";
      }
    }
    out.insert(line + ")");
  }
  return out;
}

// Both documents go through the same parser, so differences in layout, comments between members
// and the standard interfaces the bus object also has do not count.
TEST(DaemonInterface, IntrospectionAgreesWithTheFile) {
  PrivateBus bus;
  Daemon daemon(bus, {"--emulate", "usb1"});
  ASSERT_TRUE(daemon.WaitUntilServing()) << daemon.output();
  auto proxy = sdbus::createProxy(sdbus::createSessionBusConnectionWithAddress(bus.address()),
                                  kDbusBusName, kDbusObjectPath);
  std::string xml;
  proxy->callMethod("Introspect")
      .onInterface("org.freedesktop.DBus.Introspectable")
      .storeResultsTo(xml);

  const std::set<std::string> served = Members(xml);
  const std::set<std::string> file = Members(ReadFile(SIVREK_DBUS_INTERFACE_XML));
  // The fixed number guards the comparison below it: if the parser found nothing in either
  // document, two empty sets would be equal and the test would pass without having compared a
  // thing.
  EXPECT_EQ(served.size(), 14u)
      << "eleven methods, the Event, ActionQueued, VerdictChanged signals";
  EXPECT_EQ(served, file);
  // One line is spelled out by hand, so the parser itself is held to a known result. Each argument
  // is followed by a comma and a space, hence the ending ", )".
  EXPECT_TRUE(
      file.count("method GetSensorAction(in i handle, in i Code, in i Param1, in v pSa, in i "
                 "DataSize, out i Code, out i Param1, out v pSa, out i DataSize, )"))
      << "the file lists what the daemon serves";
}

TEST(DaemonInterface, TestRaisesTheEventWithTheQueuedActions) {
  PrivateBus bus;
  Daemon daemon(bus, {"--emulate", "usb1"});
  ASSERT_TRUE(daemon.WaitUntilServing()) << daemon.output();
  DbusClient client(bus.address());
  ASSERT_GT(WaitForReader(client), 0);  // the reader-opened action is queued now

  auto listener = sdbus::createProxy(sdbus::createSessionBusConnectionWithAddress(bus.address()),
                                     kDbusBusName, kDbusObjectPath);
  std::mutex lock;
  std::vector<std::pair<int32_t, int32_t>> events;
  listener->uponSignal("Event")
      .onInterface(kDbusInterface)
      .call([&](int32_t dispid, int32_t argument) {
        std::lock_guard guard(lock);
        events.emplace_back(dispid, argument);
      });
  listener->finishRegistration();
  // Two quite different arguments are sent, and both events must carry 1. That shows the second
  // value of the event is the number of queued actions and not the number passed to Test.
  client.Test(12345);
  client.Test(0);
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard guard(lock);
      if (events.size() >= 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The lock is kept to the end of the test, because the listener is still alive and its thread
  // could add an event while the list is read.
  std::lock_guard guard(lock);
  ASSERT_EQ(events.size(), 2u);
  for (const auto& [dispid, argument] : events) {
    EXPECT_EQ(dispid, kEventDispTest);
    EXPECT_EQ(argument, 1) << "one action queued: reader opened";
  }
}

// The clients draw from one queue, so each may get any part of the actions. What they received is
// gathered in one list and its length compared with the daemon's log: an action lost on the way
// makes the log's count the larger, one delivered twice makes it the smaller.
TEST(DaemonClients, EightPollAtOnceAndLoseNothing) {
  PrivateBus bus;
  Daemon daemon(bus, {"--emulate", "camera"});
  ASSERT_TRUE(daemon.WaitUntilServing()) << daemon.output();
  DbusClient first(bus.address());
  const int32_t handle = WaitForReader(first);
  ASSERT_GT(handle, 0);
  int32_t ret = 0;
  // This client opens the reader and starts the capture but fetches nothing afterwards. The eight
  // use its handle from connections of their own.
  first.BeginCapture(handle, ret);

  constexpr int kClients = 8;
  std::atomic<int> errors{0};
  std::mutex lock;
  std::vector<std::pair<Clock::time_point, Received>> all;
  std::vector<std::thread> clients;
  const auto end = Clock::now() + std::chrono::seconds(5);
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      // An exception that leaves a thread's function ends the whole test process. It is caught
      // here and turned into a failure, and the other clients go on.
      try {
        DbusClient client(bus.address());
        std::vector<uint8_t> buffer(kImageBufferSize);
        while (Clock::now() < end) {
          Received r;
          client.GetSensorAction(handle, r.code, r.param1, std::span<uint8_t>(buffer), r.dataSize);
          const auto at = Clock::now();
          if (r.code == kActionNone) {
            // The pause is taken only when nothing was queued; after an action the client asks
            // again at once.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
          }
          // The buffer is used again by the next call, so the image is copied out first, and just
          // the dataSize bytes that belong to it. This is done before the lock is taken, so that
          // copying does not hold up the other clients.
          if (r.code == kActionImage) r.image.assign(buffer.begin(), buffer.begin() + r.dataSize);
          std::lock_guard guard(lock);
          all.emplace_back(at, std::move(r));
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        errors.fetch_add(1);
      }
    });
  }
  // After the joins no thread touches the list any more, and it is read below without the lock.
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(errors.load(), 0);

  int images = 0;
  for (const auto& [at, r] : all) {
    EXPECT_TRUE(r.code == kActionImage || r.code == kActionFingerPlaced ||
                r.code == kActionFingerLifted)
        << r.code;
    if (r.code != kActionImage) continue;
    ++images;
    EXPECT_EQ(r.dataSize, kImageWidthWide * kImageHeight);
    EXPECT_TRUE(NotFlat(r.image));
  }
  EXPECT_GE(images, 1) << "two fingers come and go every six seconds";
  // Every action the host handed out reached a client: the host logs each one it hands out.
  const Finished f = daemon.process().Stop(SIGTERM);
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(CountOf(ReadFile(daemon.logFile()), "GetSensorAction Receive Data"),
            static_cast<int>(all.size()));
}

// One thread holds a BeginCapture that has to wait while another connection makes twenty rounds of
// short calls. If the daemon handled calls one after another, the first round would take the rest
// of that wait.
TEST(DaemonClients, AWaitingCallHoldsUpNobody) {
  // No reader at all: BeginCapture waits its full 5 s for a capture that cannot start.
  PrivateBus bus;
  Daemon daemon(bus, {});
  ASSERT_TRUE(daemon.WaitUntilServing()) << daemon.output();
  std::thread waiting([&] {
    DbusClient client(bus.address());
    int32_t ret = 0;
    const auto start = Clock::now();
    client.BeginCapture(1, ret);
    // The call must last its full wait, less 100 ms of tolerance: with 5000 ms that is at least
    // 4900 ms. Had it returned early, the timings below would prove nothing.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(kBeginCaptureWaitMs - 100));
  });
  // The pause lets the waiting call reach the daemon before the short ones are timed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  DbusClient other(bus.address());
  std::chrono::milliseconds slowest{0};
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    // The handle starts above 0 so that the check for 0 or less also shows that the call wrote it.
    int32_t handle = 5;
    other.OpenReader(0, handle);
    EXPECT_LE(handle, 0);
    int32_t code = 0, param1 = 0, size = 0;
    other.GetSensorAction(1, code, param1, std::nullopt, size);
    slowest = std::max(slowest,
                       std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
  }
  // The limit lies well below what is left of the wait. A call stuck behind BeginCapture would
  // need about 5 - 0.3 = 4.7 s, so 2 s tells the two apart and still leaves room for a slow
  // machine.
  EXPECT_LT(slowest, std::chrono::milliseconds(2000)) << "the other calls waited for BeginCapture";
  waiting.join();
}

// One connection may have four calls under way: a fifth is answered at once with
// LimitsExceeded, and another connection is served meanwhile.
TEST(DaemonClients, AConnectionBeyondItsCallsInFlightIsRefusedAtOnce) {
  // No reader at all: BeginCapture waits its full 5 s for a capture that cannot start.
  PrivateBus bus;
  Daemon daemon(bus, {});
  ASSERT_TRUE(daemon.WaitUntilServing()) << daemon.output();
  auto proxy = sdbus::createProxy(sdbus::createSessionBusConnectionWithAddress(bus.address()),
                                  kDbusBusName, kDbusObjectPath);
  constexpr int kCalls = 6;
  std::vector<std::promise<std::string>> answers(kCalls);
  const auto start = Clock::now();
  // The calls are sent without waiting for replies, so all six are under way together on one
  // connection. The bus keeps the order of messages from one sender, which is why the first four
  // are taken to be the admitted ones.
  for (int i = 0; i < kCalls; ++i) {
    proxy->callMethodAsync("BeginCapture")
        .onInterface(kDbusInterface)
        .withTimeout(std::chrono::seconds(30))
        .withArguments(int32_t{1}, int32_t{0})
        .uponReplyInvoke([&answers, i](const sdbus::Error* error, int32_t) {
          // A null error means the call was served. The index is captured by value because the
          // loop has moved on by the time a reply arrives, and a promise can be set just once.
          answers[i].set_value(error ? error->getName() : std::string("served"));
        });
  }
  std::vector<std::future<std::string>> results;
  for (auto& a : answers) results.push_back(a.get_future());
  // The two beyond four are refused long before the four end their wait.
  for (int i = 4; i < kCalls; ++i) {
    ASSERT_EQ(results[i].wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(results[i].get(), "org.freedesktop.DBus.Error.LimitsExceeded");
  }
  // The refusals must arrive within 4 s, that is 5000 - 1000 ms, so they cannot have waited for
  // the admitted calls to run out.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kBeginCaptureWaitMs - 1000));
  DbusClient other(bus.address());
  int32_t handle = 5;
  other.OpenReader(0, handle);
  EXPECT_LE(handle, 0);
  // A future gives its value once: entries 4 and 5 were taken above, the first four here. This
  // blocks until their wait is over and shows that refusing the others did not disturb them.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(results[i].get(), "served");
}

// dbus-monitor's one-line record of each call to the daemon, and how many it has written.
int CallsSeen(const std::string& file) {
  std::istringstream lines(ReadFile(file));
  int n = 0;
  // Only lines that begin with mc and a tab are counted, the mark of a method call in the
  // monitor's profile format. Its header and other records are left out.
  for (std::string line; std::getline(lines, line);) n += line.rfind("mc\t", 0) == 0 ? 1 : 0;
  return n;
}

TEST(DaemonClients, AWaitingSivrekctlMakesNoCallsBetweenSignals) {
  PrivateBus bus;
  Daemon daemon(bus, {});  // no reader: nothing is queued while the client waits
  ASSERT_TRUE(daemon.WaitUntilServing()) << daemon.output();
  const std::string calls = bus.dir().file("calls");
  Child monitor({"/usr/bin/dbus-monitor", "--address", bus.address(), "--profile",
                 "type='method_call',destination='" + std::string(kDbusBusName) + "'"},
                {}, calls);
  // sivrekctl is not started until the monitor has written something, or 2 s have passed. Started
  // earlier, it could make its first calls before anyone records them.
  for (int i = 0; i < 200 && ReadFile(calls).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Child sivrekctl({SIVREKCTL_PATH, "capture", "--timeout", "10", "--out", bus.dir().file("out")},
                  {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()}, bus.dir().file("sivrekctl.out"));
  // The client gets 1.5 s to start and make its opening calls, which count as before. The 2 s
  // after that are the quiet time measured. Together they stay well inside its timeout of 10 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const int before = CallsSeen(calls);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const int during = CallsSeen(calls) - before;
  // A client that had already exited would make no calls either, so the count of 0 means something
  // only while the process runs. In the same way the check on before shows that the monitor
  // records at all.
  EXPECT_TRUE(sivrekctl.running()) << ReadFile(bus.dir().file("sivrekctl.out"));
  EXPECT_GE(before, 1) << "the monitor saw the client ask for the reader: " << ReadFile(calls);
  EXPECT_EQ(during, 0) << "calls while waiting: " << ReadFile(calls);
  EXPECT_THAT(ReadFile(bus.dir().file("sivrekctl.out")), HasSubstr("waiting for a reader"));
}

TEST(DaemonClients, SivrekctlCapturesAndShowsTheVerdictsTheDaemonTells) {
  PrivateBus bus;
  Daemon daemon(bus, {"--emulate", "usb1"});
  ASSERT_TRUE(daemon.WaitUntilServing()) << daemon.output();
  auto listener = sdbus::createProxy(sdbus::createSessionBusConnectionWithAddress(bus.address()),
                                     kDbusBusName, kDbusObjectPath);
  std::mutex lock;
  std::vector<std::string> verdicts;
  listener->uponSignal("VerdictChanged")
      .onInterface(kDbusInterface)
      .call([&](const std::string& verdict) {
        std::lock_guard guard(lock);
        verdicts.push_back(verdict);
      });
  listener->finishRegistration();
  const std::string out = bus.dir().file("capture.out");
  Child capture({SIVREKCTL_PATH, "capture", "--images", "1", "--timeout", "30", "--out",
                 bus.dir().file("images")},
                {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()}, out);
  // Signal 0 disturbs nothing here: the client runs to its own end. The 40 s allowed are longer
  // than its own timeout of 30 s, so that a capture that fails is reported by the client's own
  // message and status.
  const Finished f = capture.Stop(0, std::chrono::seconds(40));
  EXPECT_EQ(f.status, 0) << ReadFile(out);
  EXPECT_THAT(ReadFile(out), HasSubstr("status: ")) << "the verdicts told, in words";
  std::lock_guard guard(lock);
  ASSERT_FALSE(verdicts.empty());
  // Each verdict is compared with the one before it, hence the start at 1. The same verdict may
  // come again later, but not twice in a row.
  for (std::size_t i = 1; i < verdicts.size(); ++i)
    EXPECT_NE(verdicts[i], verdicts[i - 1]) << "told only when it changes";
}

TEST(DaemonClients, StatusWithoutAReaderSaysSoAtOnce) {
  PrivateBus bus;
  Daemon daemon(bus, {});
  ASSERT_TRUE(daemon.WaitUntilServing()) << daemon.output();
  const std::string out = bus.dir().file("status.out");
  const auto start = Clock::now();
  Child status({SIVREKCTL_PATH, "status"}, {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()}, out);
  const Finished f = status.Stop(0, std::chrono::seconds(10));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500)) << "a second, and the start";
  EXPECT_EQ(f.status, 1);
  EXPECT_THAT(ReadFile(out), HasSubstr("no reader connected"));
}

TEST(DaemonLog, ALogThatCannotBeWrittenIsSaidOnceAndSivrekctlTellsTheUser) {
  PrivateBus bus;
  // The log file's name is taken by a folder: the daemon cannot open it.
  const std::string logDir = bus.dir().file("log");
  // A folder in the place of the file makes opening it for writing fail for root as well, which
  // withdrawn file permissions would not do. The test therefore gives the same result whoever runs
  // it.
  std::filesystem::create_directories(logDir + "/QvFingerLog.txt");
  Daemon daemon(bus, {"--emulate", "usb1", "--log-dir", logDir});
  ASSERT_TRUE(daemon.WaitUntilServing()) << daemon.output();
  const std::string out = bus.dir().file("sivrekctl.out");
  for (int run = 0; run < 2; ++run) {
    Child sivrekctl({SIVREKCTL_PATH, "--log", "status"},
                    {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()}, out);
    const Finished f = sivrekctl.Stop(0, std::chrono::seconds(20));
    // The missing log does not make the command fail: status still ends with 0 and the user is
    // told in its output.
    EXPECT_EQ(f.status, 0) << ReadFile(out);
    EXPECT_THAT(ReadFile(out), HasSubstr("it is NOT being written"));
  }
  daemon.process().Stop(SIGTERM);
  EXPECT_EQ(CountOf(daemon.output(), "cannot write the diagnostic log " + logDir), 1)
      << "said once, for the daemon's --log and both clients: " << daemon.output();
  EXPECT_THAT(daemon.output(), HasSubstr("Is a directory"));
}

// The service manager's end of sd_notify: a datagram socket whose messages are read back.
class NotifySocket {
 public:
  NotifySocket() {
    path_ = dir_.file("notify");
    // The socket does not block, and Messages depends on that to notice that nothing is left to
    // read.
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    // Once the socket is bound, messages wait in the kernel until they are read. The test can
    // therefore collect them after the daemon has exited.
    bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  ~NotifySocket() { close(fd_); }
  std::string env() const { return "NOTIFY_SOCKET=" + path_; }
  // Each recv returns one datagram, so messages keep their boundaries and their order. A negative
  // result ends the reading. What has been returned is gone from the socket, and a second call
  // would bring only newer messages.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    std::array<char, 512> text{};
    for (;;) {
      const ssize_t n = recv(fd_, text.data(), text.size(), 0);
      if (n < 0) return out;
      out.emplace_back(text.data(), static_cast<std::size_t>(n));
    }
  }

 private:
  // The folder is declared first because the constructor puts the socket's path inside it. It is
  // destroyed after the destructor's body has closed the socket.
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

TEST(DaemonStop, SigtermWhileClientsPollEndsWithinAPass) {
  PrivateBus bus;
  NotifySocket notify;
  Daemon daemon(bus, {"--emulate", "usb1"}, {notify.env()});
  ASSERT_TRUE(daemon.WaitUntilServing()) << daemon.output();
  DbusClient first(bus.address());
  const int32_t handle = WaitForReader(first);
  ASSERT_GT(handle, 0);
  int32_t ret = 0;
  first.BeginCapture(handle, ret);

  std::atomic<bool> stop{false};
  std::atomic<int> ended{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      DbusClient client(bus.address());
      std::vector<uint8_t> buffer(kImageBufferSize);
      try {
        // There is no pause between the polls, so that the signal finds calls in progress. The
        // flag is raised only after the daemon has ended, so a client normally leaves through the
        // error of a failed call.
        while (!stop.load()) {
          int32_t code = 0, param1 = 0, size = 0;
          client.GetSensorAction(handle, code, param1, std::span<uint8_t>(buffer), size);
        }
      } catch (const tools::ClientError&) {
        // The daemon has gone: the call fails cleanly.
      }
      // The count is raised after the catch, so a thread is counted whether it left by the flag or
      // by an error.
      ended.fetch_add(1);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const Finished f = daemon.process().Stop(SIGTERM);
  stop.store(true);
  for (std::thread& t : clients) t.join();
  EXPECT_TRUE(f.exited);
  EXPECT_EQ(f.status, 0) << daemon.output();
  // One supervisor pass (256 ms) and the frame thread's join, with room for a loaded machine.
  EXPECT_LT(f.took, std::chrono::milliseconds(3000));
  EXPECT_EQ(ended.load(), 4);
  EXPECT_FALSE(bus.HasOwner(kDbusBusName));
  EXPECT_THAT(daemon.output(), HasSubstr("stopping on SIGTERM"));
  EXPECT_THAT(daemon.output(), HasSubstr("Service stopped"));
  // The list is compared as a whole: each message must have come once, and in this order.
  EXPECT_EQ(notify.Messages(), (std::vector<std::string>{"READY=1", "STOPPING=1"}));
}

TEST(DaemonStop, SigintStopsTooAndBeginCaptureDoesNotHoldTheStop) {
  PrivateBus bus;
  Daemon daemon(bus, {});  // no reader: BeginCapture would wait 5 s
  ASSERT_TRUE(daemon.WaitUntilServing()) << daemon.output();
  std::thread waiting([&] {
    try {
      // Whether the interrupted call returns or throws is left open, since either may happen when
      // the daemon goes. The test is about how long the stop takes.
      DbusClient client(bus.address());
      int32_t ret = 0;
      client.BeginCapture(1, ret);
    } catch (const tools::ClientError&) {
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Finished f = daemon.process().Stop(SIGINT);
  waiting.join();
  EXPECT_EQ(f.status, 0) << daemon.output();
  // After the pause of 0.5 s the call still has about 4.5 s to wait. A stop that waited for it
  // would pass the limit of 3 s, so the limit tells the two cases apart.
  EXPECT_LT(f.took, std::chrono::milliseconds(3000)) << "the stop waited out BeginCapture";
  EXPECT_THAT(daemon.output(), HasSubstr("stopping on SIGINT"));
}

// logind as the daemon hears it: a connection that owns logind's name announces the sleep.
class FakeLogind {
 public:
  explicit FakeLogind(const std::string& address)
      : connection_(sdbus::createSessionBusConnectionWithAddress(address)) {
    connection_->requestName("org.freedesktop.login1");
    object_ = sdbus::createObject(*connection_, "/org/freedesktop/login1");
    // The signal has to be registered before finishRegistration publishes the object. The object
    // only sends, so no event loop is started on this connection.
    object_->registerSignal("PrepareForSleep").onInterface(kManager).withParameters<bool>("start");
    object_->finishRegistration();
  }
  void PrepareForSleep(bool start) {
    object_->emitSignal("PrepareForSleep").onInterface(kManager).withArguments(start);
  }

 private:
  static constexpr char kManager[] = "org.freedesktop.login1.Manager";
  // The object is created on this connection and refers to it. Declared in this order, the object
  // is destroyed before the connection.
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> object_;
};

TEST(DaemonSleep, NoFramesWhileTheSystemSleepsAndCaptureGoesOnAfter) {
  if (geteuid() != 0) GTEST_SKIP() << "the test bus lets only root own logind's name";
  PrivateBus bus;
  Daemon daemon(bus, {"--emulate", "usb1"});
  ASSERT_TRUE(daemon.WaitUntilServing()) << daemon.output();
  DbusClient client(bus.address());
  const int32_t handle = WaitForReader(client);
  ASSERT_GT(handle, 0);
  int32_t ret = 0;
  client.BeginCapture(handle, ret);
  std::vector<Received> seen;
  // An image is fetched before the sleep is announced. This shows that the capture was working, so
  // that the silence later on can be put down to the sleep.
  ASSERT_TRUE(PollUntil(client, handle, kActionImage, seen, std::chrono::seconds(30)));

  FakeLogind logind(bus.address());
  logind.PrepareForSleep(true);
  // The signal is delivered without a reply, so the daemon's output is the sign that it was heard.
  // The wait lasts up to 2 s, and the fatal check after it ends the test if the line did not come.
  for (int i = 0; i < 200 && daemon.output().find("going to sleep") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_THAT(daemon.output(), HasSubstr("going to sleep"));
  // A frame under way may still end; after that the sensor is not read while the system sleeps.
  // The scene places a finger at least every 3 s, so 4 s awake would bring actions.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  seen.clear();
  while (PollUntil(client, handle, 0, seen, std::chrono::milliseconds(1))) {
  }
  // The list is emptied again so that the check after the 4 s wait counts only what that wait
  // brought. Any action at all fails it, not just a finger being placed.
  seen.clear();
  EXPECT_FALSE(PollUntil(client, handle, kActionFingerPlaced, seen, std::chrono::seconds(4)));
  EXPECT_TRUE(seen.empty()) << seen.size() << " actions while asleep";

  logind.PrepareForSleep(false);
  seen.clear();
  EXPECT_TRUE(PollUntil(client, handle, kActionImage, seen, std::chrono::seconds(15)));
  EXPECT_THAT(daemon.output(), HasSubstr("back from sleep"));
}

// SIGTERM and the loss of the bus at once, while capturing: the stop ends every time, within
// 3 s, and the reader's capture is stopped and the reader released before the daemon exits.
// Twenty rounds; five in a sanitizer's build, where each start of the daemon takes seconds and the
// point is what the sanitizer sees in a stop, not how many stops there are.
class DaemonStopKinds : public ::testing::TestWithParam<const char*> {};

#ifdef SIVREK_SANITIZED
constexpr int kStopRounds = 5;
#else
constexpr int kStopRounds = 20;
#endif

TEST_P(DaemonStopKinds, SigtermAndTheBusLostTogetherStillStop) {
  std::chrono::milliseconds longest{0};
  for (int round = 0; round < kStopRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    PrivateBus bus;
    Daemon daemon(bus, {"--emulate", GetParam()});
    ASSERT_TRUE(daemon.WaitUntilServing()) << daemon.output();
    {
      // The client lives in its own block and is gone before the signals are sent, so the daemon
      // stops with a capture running and no client call in progress.
      DbusClient client(bus.address());
      const int32_t handle = WaitForReader(client);
      ASSERT_GT(handle, 0);
      int32_t ret = 0;
      client.BeginCapture(handle, ret);  // returns once capture runs
      // The pause goes through 0, 50, 100 and 150 ms, so the stop meets the capture at different
      // moments. Round 6, for example, has 6 % 4 = 2 and waits 100 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(50 * (round % 4)));
    }
    // The log may already hold such a line from before, so the number is taken now and must grow
    // by exactly one. No growth means the reader was not released, and a growth of two that it was
    // released twice.
    const int closedBefore = CountOf(ReadFile(daemon.logFile()), "closeVideo");
    // Both signals are sent directly, one right after the other. Using Stop for the daemon would
    // wait for its exit before the bus got its signal, and the two events would no longer
    // coincide.
    kill(daemon.process().pid(), SIGTERM);
    kill(bus.pid(), SIGTERM);
    const Finished f = daemon.process().Stop(0, std::chrono::seconds(3));
    ASSERT_TRUE(f.exited) << "still running after 3 s\n" << daemon.output();
    longest = std::max(longest, f.took);
    // Which event the daemon notices first is not fixed. A stop by signal ends with 0 and a lost
    // bus with 1, as the other stop tests expect, so both are accepted here.
    EXPECT_TRUE(f.status == 0 || f.status == 1) << f.status;
    EXPECT_THAT(daemon.output(), HasSubstr("Service stopped"));
    EXPECT_EQ(CountOf(ReadFile(daemon.logFile()), "closeVideo"), closedBefore + 1)
        << "the reader was not released";
  }
  std::printf("longest stop of %d: %lld ms\n", kStopRounds,
              static_cast<long long>(longest.count()));
}

INSTANTIATE_TEST_SUITE_P(CameraAndUsb1, DaemonStopKinds, ::testing::Values("camera", "usb1"));

TEST(DaemonStop, TheBusGoingAwayStopsTheDaemon) {
  PrivateBus bus;
  Daemon daemon(bus, {"--emulate", "usb1"});
  ASSERT_TRUE(daemon.WaitUntilServing()) << daemon.output();
  bus.Kill();
  const Finished f = daemon.process().Stop(0, std::chrono::seconds(30));
  EXPECT_TRUE(f.exited);
  // The status sets a lost bus apart from a stop that was asked for, which ends with 0.
  EXPECT_EQ(f.status, 1);
  EXPECT_THAT(daemon.output(), HasSubstr("the bus connection is lost"));
  EXPECT_THAT(daemon.output(), HasSubstr("Service stopped"));
}

// ---------------------------------------------------------------- bad input

class DaemonBadInput : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test's body from running, so the tests may rely on a
  // serving daemon and a valid handle.
  void SetUp() override {
    daemon_ = std::make_unique<Daemon>(bus_, std::vector<std::string>{"--emulate", "usb1"});
    ASSERT_TRUE(daemon_->WaitUntilServing()) << daemon_->output();
    DbusClient client(bus_.address());
    handle_ = WaitForReader(client);
    ASSERT_GT(handle_, 0);
    int32_t ret = 0;
    client.SensorSelect(handle_, ret);
    // The tests use a bare proxy because the project's client has fixed argument types. Here any
    // type can be sent. The handle was opened on the other client's connection, which closes at
    // the end of SetUp.
    proxy_ = sdbus::createProxy(sdbus::createSessionBusConnectionWithAddress(bus_.address()),
                                kDbusBusName, kDbusObjectPath);
  }
  // A plain question after the bad input shows that the daemon still works. The expected 3 is the
  // length of the width's text, 280.
  void ExpectServing() {
    int32_t item = 0;
    sdbus::Variant buffer;
    proxy_->callMethod("GetReaderInfo")
        .onInterface(kDbusInterface)
        .withArguments(handle_, kInfoCanvasWidth, sdbus::Variant(Bytes(8)), int32_t{0})
        .storeResultsTo(buffer, item);
    EXPECT_EQ(item, 3);
    EXPECT_TRUE(daemon_->process().running());
  }
  // The bus comes first and the proxy last, so destruction takes the proxy, then the daemon, then
  // the bus.
  PrivateBus bus_;
  std::unique_ptr<Daemon> daemon_;
  int32_t handle_ = 0;
  std::unique_ptr<sdbus::IProxy> proxy_;
};

TEST_F(DaemonBadInput, BuffersOfEveryShape) {
  struct Case {
    const char* what;
    sdbus::Variant buffer;
    bool byteArray;
    std::size_t size;
  };
  std::vector<Case> cases;
  cases.push_back({"a string", sdbus::Variant(std::string("not bytes")), false, 0});
  cases.push_back({"an int", sdbus::Variant(int32_t{7}), false, 0});
  cases.push_back({"an array of ints", sdbus::Variant(std::vector<int32_t>{1, 2, 3}), false, 0});
  cases.push_back({"an empty byte array", sdbus::Variant(Bytes{}), true, 0});
  cases.push_back({"a one-byte array", sdbus::Variant(Bytes{9}), true, 1});
  // The fill value 0x5A is not zero, so a byte written or cleared behind the reply can be seen in
  // the check further down.
  cases.push_back({"a 64-byte array", sdbus::Variant(Bytes(64, 0x5A)), true, 64});
  // The product name as a 64-byte array receives it.
  sdbus::Variant reference;
  int32_t nameSize = 0;
  proxy_->callMethod("GetReaderInfo")
      .onInterface(kDbusInterface)
      .withArguments(handle_, kInfoProductName, sdbus::Variant(Bytes(64)), int32_t{0})
      .storeResultsTo(reference, nameSize);
  // The name must be longer than one byte, or the one-byte array would not be a case of a buffer
  // that is too short.
  ASSERT_GT(nameSize, 1);
  const Bytes name = reference.get<Bytes>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An information item: the reply as far as the buffer reaches, ret the item's whole result.
    sdbus::Variant info;
    int32_t ret = 0;
    proxy_->callMethod("GetReaderInfo")
        .onInterface(kDbusInterface)
        .withArguments(handle_, kInfoProductName, c.buffer, int32_t{-9})
        .storeResultsTo(info, ret);
    // The result is the full length of the name for each shape of buffer, so a caller can learn
    // from a short buffer how much room is needed.
    EXPECT_EQ(ret, nameSize);
    EXPECT_EQ(info.peekValueType(), c.buffer.peekValueType()) << "the buffer comes back as it went";
    if (c.byteArray) {
      const Bytes back = info.get<Bytes>();
      ASSERT_EQ(back.size(), c.size);
      // The comparison covers the shorter of buffer and name. The empty array compares nothing and
      // the one-byte array only the first character.
      const std::size_t n = std::min<std::size_t>(c.size, static_cast<std::size_t>(nameSize));
      EXPECT_TRUE(
          std::equal(back.begin(), back.begin() + static_cast<std::ptrdiff_t>(n), name.begin()))
          << "the reply as far as the buffer reaches";
      if (c.size > static_cast<std::size_t>(nameSize)) {
        EXPECT_EQ(back[static_cast<std::size_t>(nameSize)], 0x5A)
            << "nothing written beyond the reply";
      }
    }
    // A poll before capture: nothing handed out, the buffer back untouched.
    int32_t code = 0, param1 = 5, size = 5;
    sdbus::Variant polled;
    proxy_->callMethod("GetSensorAction")
        .onInterface(kDbusInterface)
        .withArguments(handle_, int32_t{0}, int32_t{5}, c.buffer, int32_t{5})
        .storeResultsTo(code, param1, polled, size);
    EXPECT_EQ(code, kActionNone);
    EXPECT_EQ(param1, 0);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(polled.peekValueType(), c.buffer.peekValueType());
    if (c.byteArray) {
      EXPECT_TRUE(polled.get<Bytes>().empty()) << "nothing handed out, no bytes";
    }
    // A block code with the wrong buffer answers 0 (no block) or its result.
    sdbus::Variant block;
    ret = -100;
    proxy_->callMethod("CtrlReaderBlock")
        .onInterface(kDbusInterface)
        .withArguments(handle_, kControlCropWindow, c.buffer, ret)
        .storeResultsTo(block, ret);
    // A result of 0 is demanded only where the buffer cannot hold a crop block, by its type or by
    // its length. For the 64-byte array the result is left open.
    if (!c.byteArray || c.size < kCropBlockSize) {
      EXPECT_EQ(ret, 0);
    }
  }
  ExpectServing();
}

// A buffer longer than the method can use is refused before it is copied: the longest image, the
// longest item reply, the raw read's largest block. At the bound the call is served.
TEST_F(DaemonBadInput, BuffersLongerThanTheMethodUsesAreRefused) {
  struct Case {
    const char* method;
    sdbus::Variant buffer;
    bool refused;
  };
  // The raw read's largest block is the request followed by 65,535 bytes of data.
  const std::size_t block = kRawRequestSize + 0xFFFF;
  std::vector<Case> cases;
  for (const auto& [method, limit] :
       {std::pair<const char*, std::size_t>{"GetSensorAction", kImageBufferSize},
        {"GetReaderInfo", kExchangeBufferSize},
        {"CtrlReaderBlock", block}}) {
    cases.push_back({method, sdbus::Variant(Bytes(limit)), false});
    cases.push_back({method, sdbus::Variant(Bytes(limit + 1)), true});
    cases.push_back({method, sdbus::Variant(Bytes(16u << 20)), true});
    // The bound is on bytes, not on elements. With a limit of 10, for instance, 10 / 4 + 1 = 3
    // integers make 12 bytes, just over it.
    cases.push_back({method, sdbus::Variant(std::vector<int32_t>(limit / 4 + 1)), true});
    cases.push_back({method, sdbus::Variant(std::string(limit + 1, 'x')), true});
    // These two strings are tiny and are refused all the same, so it is the type that counts here
    // and not the length.
    cases.push_back({method, sdbus::Variant(std::vector<std::string>{"a", "b"}), true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " with a " + c.buffer.peekValueType());
    // The message is put together by hand because the methods take different arguments before the
    // buffer: two integers for GetSensorAction, one for each of the others.
    sdbus::MethodCall call = proxy_->createMethodCall(kDbusInterface, c.method);
    call << handle_;
    if (std::string(c.method) == "GetSensorAction") call << int32_t{0} << int32_t{0};
    if (std::string(c.method) == "GetReaderInfo") call << kInfoProductName;
    if (std::string(c.method) == "CtrlReaderBlock") call << kControlCropWindow;
    call << c.buffer << int32_t{0};
    try {
      proxy_->callMethod(call);
      // Each case is checked on both ways out. A call that returns must not be one marked as
      // refused, and one that throws must be, with InvalidArgs as the error's name.
      EXPECT_FALSE(c.refused) << "served";
    } catch (const sdbus::Error& e) {
      EXPECT_TRUE(c.refused) << e.getName() << ": " << e.getMessage();
      EXPECT_EQ(e.getName(), "org.freedesktop.DBus.Error.InvalidArgs");
    }
  }
  ExpectServing();
}

TEST_F(DaemonBadInput, HandlesCodesAndItemsOutOfRange) {
  // Unknown handles: CtrlReader does nothing and leaves ret as passed; a poll answers -1.
  for (int32_t handle : {0, -1, handle_ + 1000, INT32_MAX, INT32_MIN}) {
    int32_t ret = 4242;
    proxy_->callMethod("CtrlReader")
        .onInterface(kDbusInterface)
        .withArguments(handle, kControlDeliveryMode, kDeliveryRawWindow, ret)
        .storeResultsTo(ret);
    EXPECT_EQ(ret, 4242) << handle;
    int32_t code = 0, param1 = 0, size = 0;
    sdbus::Variant polled;
    proxy_->callMethod("GetSensorAction")
        .onInterface(kDbusInterface)
        .withArguments(handle, int32_t{0}, int32_t{0}, sdbus::Variant(Bytes(16)), int32_t{0})
        .storeResultsTo(code, param1, polled, size);
    EXPECT_EQ(code, kActionNone) << handle;
  }
  // Codes and items nobody knows answer 0 or less.
  for (int32_t value : {-5, 0, 1, 989, 1007, 9990, 100000, INT32_MAX, INT32_MIN}) {
    // The start value 1 would fail the check, so a daemon that merely handed ret back would be
    // noticed.
    int32_t ret = 1;
    proxy_->callMethod("CtrlReader")
        .onInterface(kDbusInterface)
        .withArguments(handle_, value, 0, ret)
        .storeResultsTo(ret);
    EXPECT_LE(ret, 0) << "code " << value;
    sdbus::Variant info;
    proxy_->callMethod("GetReaderInfo")
        .onInterface(kDbusInterface)
        .withArguments(handle_, value, sdbus::Variant(Bytes(64)), int32_t{1})
        .storeResultsTo(info, ret);
    EXPECT_LE(ret, 0) << "item " << value;
  }
  // A call with the wrong argument types or an unknown method is an error, not a crash.
  EXPECT_THROW(proxy_->callMethod("OpenReader")
                   .onInterface(kDbusInterface)
                   .withArguments(std::string("x"), 0),
               sdbus::Error);
  // Here the second argument is missing. sdbus-c++ sends such a call when the temporary object is
  // destroyed at the end of the statement, which is still inside EXPECT_THROW.
  EXPECT_THROW(proxy_->callMethod("OpenReader").onInterface(kDbusInterface).withArguments(0),
               sdbus::Error);
  EXPECT_THROW(proxy_->callMethod("Frobnicate").onInterface(kDbusInterface), sdbus::Error);
  ExpectServing();
}

// ---------------------------------------------------------------- access

TEST(DaemonAccessPolicy, EveryControlCodeHasItsEffect) {
  std::set<int32_t> listed;
  for (const daemon::CodeAccess& c : daemon::ControlCodeAccess()) listed.insert(c.code);
  // Comparing whole sets works both ways: a control code added to the host without an entry in the
  // table fails, and so does an entry for a code the host does not have.
  EXPECT_EQ(listed, std::set<int32_t>(kControlCodes.begin(), kControlCodes.end()))
      << "the table holds every control code the host knows, once";
  for (int32_t code : kControlCodes) {
    // Only the raw EEPROM read (the bytes item 9991 gives anyone) leaves the reader as it is.
    EXPECT_EQ(daemon::EffectOfControlCode(code),
              code == kControlRawRead ? daemon::Effect::kRead : daemon::Effect::kChange)
        << code;
  }
  for (int32_t code : {0, -1, 989, 1008, 9990}) {
    EXPECT_EQ(daemon::EffectOfControlCode(code), daemon::Effect::kRead) << code << " does nothing";
  }
  // These strings are the polkit action names that callers see in a refusal. Reading has no
  // action, because there is nothing to ask for.
  EXPECT_STREQ(daemon::ActionOf(daemon::Effect::kCapture), "org.sivrek.Sivrek1.capture");
  EXPECT_STREQ(daemon::ActionOf(daemon::Effect::kChange), "org.sivrek.Sivrek1.change-reader");
  EXPECT_EQ(daemon::ActionOf(daemon::Effect::kRead), nullptr);
}

TEST(DaemonAccessPolicy, RootTheGroupAndTheSessionsOwnUserWithoutAskingTheAuthority) {
  group* users = getgrnam("users");
  ASSERT_NE(users, nullptr) << "Debian's base group 'users'";
  const uint32_t gid = users->gr_gid;
  using daemon::Effect;
  // The three policies differ in one thing each: a real group, the same group with uid 1000 as the
  // session's own user, and a group that does not exist.
  const daemon::AccessPolicy system("users");
  const daemon::AccessPolicy session("users", 1000);
  const daemon::AccessPolicy noGroup("no-such-group-here");
  // The table keeps references to the policies above, which therefore have to outlive it. The two
  // rows for root pass no groups, so the uid alone decides there.
  const struct {
    const char* who;
    const daemon::AccessPolicy& policy;
    daemon::CallerCredentials caller;
    Effect effect;
    bool allowed;
  } cases[] = {
      {"anyone reads", system, {65534, {65534}, true}, Effect::kRead, true},
      {"root captures", system, {0, {}, false}, Effect::kCapture, true},
      {"root changes", noGroup, {0, {}, false}, Effect::kChange, true},
      {"a member captures", system, {65534, {65534, gid}, true}, Effect::kCapture, true},
      {"a member changes", system, {65534, {65534, gid}, true}, Effect::kChange, true},
      {"an outsider does not capture", system, {65534, {65534}, true}, Effect::kCapture, false},
      {"an outsider does not change", system, {65534, {65534}, true}, Effect::kChange, false},
      {"no such group: no members", noGroup, {65534, {65534, gid}, true}, Effect::kChange, false},
      {"the session's user captures", session, {1000, {1000}, true}, Effect::kCapture, true},
      {"but does not change", session, {1000, {1000}, true}, Effect::kChange, false},
      {"another user on the session bus", session, {1001, {1001}, true}, Effect::kCapture, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.policy.AllowsWithoutAuthority(c.caller, c.effect), c.allowed) << c.who;
  }
}

// The exit code stays -1 unless the process ended by itself, so a start that failed or a death by
// signal is not taken for a result of the program.
struct AsUser {
  std::string args;
  int exitCode = -1;
  std::string output;
};

// A copy of a program in the bus's folder, which every user may enter: the build tree may sit
// where uid 65534 cannot.
std::string ReachableCopy(PrivateBus& bus, const std::string& program) {
  const std::string copy = bus.dir().file(std::filesystem::path(program).filename().string());
  // Each run copies the program again, so the old copy has to be replaced. Linux refuses to write
  // to a program that is being executed; this works because Sivrekctl waits for each run to end.
  std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
  chmod(copy.c_str(), 0755);
  return copy;
}

// sivrekctl run as `uid` with the given groups, on the private bus.
AsUser Sivrekctl(PrivateBus& bus, const std::string& groups, const std::string& command,
                 uint32_t uid = 65534) {
  AsUser run;
  const std::string id = std::to_string(uid);
  // The line goes through a shell. The bus address is quoted because it may hold characters the
  // shell would interpret, while the groups and the command are left bare so that their words
  // become separate arguments. Standard error joins the output, since the tests look for messages
  // in both.
  const std::string line = "DBUS_SYSTEM_BUS_ADDRESS='" + bus.address() + "' setpriv --reuid=" + id +
                           " --regid=" + id + " " + groups + " " +
                           ReachableCopy(bus, SIVREKCTL_PATH) + " " + command + " 2>&1";
  if (FILE* pipe = popen(line.c_str(), "r")) {
    std::array<char, 4096> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), pipe) != nullptr) run.output += chunk.data();
    const int status = pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return run;
}

// A user's connections share one bound: seventeen connections of root with four calls each
// have 64 admitted and the rest refused at once, and another user is served meanwhile.
TEST(DaemonClients, AUsersConnectionsShareOneBoundAndAnotherUserIsHeard) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client under another uid";
  // No reader at all: BeginCapture waits its full 5 s for a capture that cannot start.
  PrivateBus bus;
  Daemon daemon(bus, {});
  ASSERT_TRUE(daemon.WaitUntilServing()) << daemon.output();
  // The total is 17 * 4 = 68 calls, four more than the 64 admitted. Four per connection stay
  // within the bound of a single connection, so the refusals can come only from the bound shared
  // by the user.
  constexpr int kConnections = 17, kEach = 4;
  std::vector<std::unique_ptr<sdbus::IProxy>> proxies;
  std::mutex lock;
  std::vector<std::string> refusals;
  // The handlers run on the event loop threads of seventeen connections, hence an atomic counter
  // here and a lock around the list of refusals.
  std::atomic<int> served{0};
  const auto start = Clock::now();
  for (int c = 0; c < kConnections; ++c) {
    proxies.push_back(
        sdbus::createProxy(sdbus::createSessionBusConnectionWithAddress(bus.address()),
                           kDbusBusName, kDbusObjectPath));
    for (int i = 0; i < kEach; ++i) {
      proxies.back()
          ->callMethodAsync("BeginCapture")
          .onInterface(kDbusInterface)
          .withTimeout(std::chrono::seconds(60))
          .withArguments(int32_t{1}, int32_t{0})
          .uponReplyInvoke([&](const sdbus::Error* error, int32_t) {
            if (error == nullptr) {
              served.fetch_add(1);
              return;
            }
            std::lock_guard guard(lock);
            refusals.push_back(error->getName() + ": " + error->getMessage());
          });
    }
  }
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard guard(lock);
      if (refusals.size() >= 4) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard guard(lock);
    ASSERT_EQ(refusals.size(), 4u) << "beyond 64 of one user";
    for (const std::string& r : refusals) {
      EXPECT_THAT(r, HasSubstr("org.freedesktop.DBus.Error.LimitsExceeded"));
      EXPECT_THAT(r, HasSubstr("as much as the daemon takes from one user"));
    }
  }
  EXPECT_EQ(served.load(), 0) << "the admitted calls still wait for a capture";
  const AsUser status = Sivrekctl(bus, "--clear-groups", "status");
  EXPECT_EQ(status.exitCode, 1) << status.output;
  EXPECT_THAT(status.output, HasSubstr("no reader connected"));
  // All of this must be over within 4 s of the start, while root's calls are still waiting; later
  // the daemon would be idle again and the answer would prove nothing.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kBeginCaptureWaitMs - 1000))
      << "the other user waited for root's calls";
  // The handlers refer to the lock, the list and the counter, which were declared after proxies
  // and would be destroyed before it. Clearing the vector here ends the connections while these
  // still exist.
  proxies.clear();  // the rest are dropped with their connections
}

TEST(DaemonAccess, WithoutAnAuthorityOnlyRootAndTheGroupCaptureOrChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client under another uid";
  group* users = getgrnam("users");
  ASSERT_NE(users, nullptr);
  PrivateBus bus;
  Daemon daemon(bus, {"--emulate", "usb1", "--group", "users"});
  ASSERT_TRUE(daemon.WaitUntilServing()) << daemon.output();

  const std::string outside = "--clear-groups";
  const std::string member = "--groups=" + std::to_string(users->gr_gid);
  // Reads need nothing: the items, and the raw EEPROM bytes.
  const AsUser status = Sivrekctl(bus, outside, "status");
  EXPECT_EQ(status.exitCode, 0) << status.output;
  EXPECT_THAT(status.output, HasSubstr("image width (item 201): 280"));
  const AsUser raw = Sivrekctl(bus, outside, "eeprom read 200 4");
  EXPECT_EQ(raw.exitCode, 0) << raw.output;

  const std::string images = bus.dir().file("images");
  std::filesystem::create_directory(images);
  // The client runs under another uid and has to be able to write here; otherwise a capture could
  // fail over the folder and not over the refusal under test.
  chmod(images.c_str(), 0777);
  const AsUser capture = Sivrekctl(bus, outside, "capture --images 1 --timeout 5 --out " + images);
  EXPECT_EQ(capture.exitCode, 1) << capture.output;
  EXPECT_THAT(capture.output, HasSubstr("org.freedesktop.DBus.Error.AccessDenied"));
  EXPECT_THAT(capture.output, HasSubstr("org.sivrek.Sivrek1.capture"));
  for (const char* changing : {"mode raw", "model 3", "aux 5 1", "crop 0 0 200 200", "exposure 40",
                               "eeprom text hello", "eeprom write 210 01"}) {
    const AsUser refused = Sivrekctl(bus, outside, changing);
    EXPECT_EQ(refused.exitCode, 1) << changing << ": " << refused.output;
    EXPECT_THAT(refused.output, HasSubstr("org.freedesktop.DBus.Error.AccessDenied")) << changing;
    EXPECT_THAT(refused.output, HasSubstr("org.sivrek.Sivrek1.change-reader")) << changing;
  }
  const AsUser allowed = Sivrekctl(bus, member, "eeprom text hello");
  EXPECT_EQ(allowed.exitCode, 0) << allowed.output;
  EXPECT_THAT(allowed.output, HasSubstr("eeprom text: done"));
  // An outsider reads the text back, which shows both that the member's write took effect and that
  // reading needs no right. The text looked for has no closing quote, so whatever follows the word
  // does not matter.
  const AsUser readBack = Sivrekctl(bus, outside, "eeprom text");
  EXPECT_THAT(readBack.output, HasSubstr("EEPROM text: \"hello"));

  daemon.process().Stop(SIGTERM);
  const std::string log = daemon.output();
  // One capture and the seven changing commands make 8 refusals, so each command is expected to be
  // stopped at its first refused call and logged once.
  EXPECT_EQ(CountOf(log, "refused "), 8) << log;
  EXPECT_THAT(log, HasSubstr("refused CtrlReaderBlock code 990 to uid 65534"));
  EXPECT_THAT(log, HasSubstr("refused BeginCapture to uid 65534"));
  EXPECT_EQ(CountOf(log, "no polkit authority on the bus ("), 1) << "said once: " << log;
}

TEST(DaemonAccess, TheAuthorityLetsTheActiveSessionCaptureAndNobodyElse) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own polkit's name and to change uid";
  group* users = getgrnam("users");
  ASSERT_NE(users, nullptr);
  PrivateBus bus;
  // uid 65534 is the user at the reader; the user "daemon" (uid 1) is logged in from elsewhere
  // (the bus takes only users it knows).
  passwd* other = getpwnam("daemon");
  ASSERT_NE(other, nullptr);
  const uint32_t remoteUid = other->pw_uid;
  StandInAuthority authority(bus.address(), {{65534, daemon::kCaptureAction}});
  Daemon daemon(bus, {"--emulate", "usb1", "--group", "users"});
  ASSERT_TRUE(daemon.WaitUntilServing()) << daemon.output();
  const std::string images = bus.dir().file("images");
  std::filesystem::create_directory(images);
  chmod(images.c_str(), 0777);

  const AsUser atTheReader =
      Sivrekctl(bus, "--clear-groups", "capture --images 1 --timeout 30 --out " + images);
  EXPECT_EQ(atTheReader.exitCode, 0) << atTheReader.output;
  EXPECT_TRUE(std::filesystem::exists(images + "/finger-1.png")) << atTheReader.output;
  const AsUser remote =
      Sivrekctl(bus, "--clear-groups", "capture --images 1 --timeout 5 --out " + images, remoteUid);
  EXPECT_EQ(remote.exitCode, 1) << remote.output;
  EXPECT_THAT(remote.output, HasSubstr("org.freedesktop.DBus.Error.AccessDenied"));
  EXPECT_THAT(remote.output, HasSubstr("org.sivrek.Sivrek1.capture"));
  // Capture does not bring the right to change the reader; the group has it without asking.
  const AsUser change = Sivrekctl(bus, "--clear-groups", "mode raw");
  EXPECT_EQ(change.exitCode, 1) << change.output;
  EXPECT_THAT(change.output, HasSubstr("org.sivrek.Sivrek1.change-reader"));
  // The same uid that was refused capture may change the reader once it is in the group. The list
  // of questions below has no entry for it with the change action, so the group was enough by
  // itself.
  const AsUser member =
      Sivrekctl(bus, "--groups=" + std::to_string(users->gr_gid), "mode raw", remoteUid);
  EXPECT_EQ(member.exitCode, 0) << member.output;

  const std::vector<std::string> asked = authority.asked();
  // The set drops repeated questions, as a decision may be asked for again. How often that
  // happened is checked separately on the full list.
  const std::set<std::string> distinct(asked.begin(), asked.end());
  EXPECT_EQ(distinct,
            (std::set<std::string>{"65534 org.sivrek.Sivrek1.capture",
                                   std::to_string(remoteUid) + " org.sivrek.Sivrek1.capture",
                                   "65534 org.sivrek.Sivrek1.change-reader"}))
      << "asked without interaction, never for root or the group";
  EXPECT_LE(std::count(asked.begin(), asked.end(), "65534 org.sivrek.Sivrek1.capture"), 10)
      << "a decision is kept a while, not asked at every call";
  daemon.process().Stop(SIGTERM);
  EXPECT_THAT(daemon.output(),
              HasSubstr("refused BeginCapture to uid " + std::to_string(remoteUid)));
  EXPECT_THAT(daemon.output(), Not(HasSubstr("no polkit authority")));
}

TEST(DaemonAccess, OnlyTheDaemonsUserOwnsTheName) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon under another uid";
  PrivateBus bus;
  // The last two arguments put setpriv in front of the daemon and name a copy of the program that
  // the other uid can reach. Without the copy the start itself could fail, and not the claim to
  // the bus name.
  Daemon intruder(bus, {"--emulate", "usb1"}, {},
                  {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
                  ReachableCopy(bus, SIVREKD_PATH));
  const Finished f = intruder.process().Stop(0, std::chrono::seconds(20));
  EXPECT_TRUE(f.exited);
  EXPECT_EQ(f.status, 1);
  EXPECT_THAT(intruder.output(), HasSubstr("cannot own the bus name"));
  // The exit status and the message tell what the daemon says; asking the bus itself confirms that
  // the name was not taken.
  EXPECT_FALSE(bus.HasOwner(kDbusBusName));
}

}  // namespace
}  // namespace sivrek::test
