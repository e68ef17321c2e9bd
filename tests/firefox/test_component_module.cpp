// The component library loaded in-process the way the browser loads it: entry point, factory,
// registration, instance accounting, reference counting, exports, log file, and unloading.
#include <dirent.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "firefox/component/ravenquill_interfaces.h"
#include "firefox/xpcom/runtime.h"
#include "firefox/xpcom/xpcom_glue.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_requests.h"

namespace {

// Tests load the component library into an in-process runtime, take the factory for the extension
// class, and check how instances start and stop a shared core, how QueryInterface and reference
// counts behave, how registration adds and removes a startup category entry, where the log file
// goes, which symbols the library exports, and that repeated load, use and unload leaves nothing
// loaded. Whether the core runs is judged by the thread count in /proc/self/task against a
// baseline taken in SetUp. The fixture points XDG_STATE_HOME at a temporary folder before loading
// and restores it after the runtime shuts down.
const nsCID kExtensionCID = RAVENQUILL_EXTENSION_CID;

// Binding to port 0 lets the kernel choose a free loopback port, read back with getsockname;
// closing the socket at once leaves that port with no listener.
uint16_t closed_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// Each entry of /proc/self/task is one thread of this process; "." and ".." are skipped. If the
// folder cannot be opened the count is 0.
size_t thread_count() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// Every UTF-16 code unit at or above 0x80 becomes '?', so only ASCII text compares exactly: "né"
// reads back as "n?".
std::string out_text(nsAString& s) {
  const char16_t* data = nullptr;
  uint32_t n = NS_StringGetData(s, &data, nullptr);
  std::string out;
  for (uint32_t i = 0; i < n; ++i) out += static_cast<char>(data[i] < 0x80 ? data[i] : '?');
  return out;
}

// Holds a string container filled from the text for passing as an in-argument; c_str supplies the
// terminator that RQX_NULL_TERMINATED relies on, and the destructor finishes the container.
struct u16arg {
  explicit u16arg(const std::u16string& text) {
    NS_StringContainerInit(s);
    NS_StringSetData(s, text.c_str(), RQX_NULL_TERMINATED);
  }
  ~u16arg() { NS_StringContainerFinish(s); }
  nsStringContainer s;
};

// Expecting the Release to return 0 checks that the caller held the only reference to the info
// object that GetInfo handed out.
std::string user_name_of(IRavenquillExtension* x) {
  IRavenquillInfo* info = nullptr;
  EXPECT_EQ(x->GetInfo(&info), NS_OK);
  nsStringContainer s;
  NS_StringContainerInit(s);
  info->GetUserName(s);
  std::string name = out_text(s);
  NS_StringContainerFinish(s);
  EXPECT_EQ(info->Release(), 0u);
  return name;
}

class ComponentModule : public ::testing::Test {
protected:
  // The baseline is counted before the runtime and the component start, so any later thread above
  // it is attributed to them.
  void SetUp() override {
    // The component's log goes to the state folder; keep it inside the test's folder.
    const char* old = std::getenv("XDG_STATE_HOME");
    had_state_ = old != nullptr;
    if (old) old_state_ = old;
    setenv("XDG_STATE_HOME", state.path().c_str(), 1);
    baseline_threads_ = thread_count();
    ASSERT_TRUE(rqx::runtime_start());
    std::string error;
    ASSERT_EQ(rqx::load_component(RQ_FFX_COMPONENT, library_, error), NS_OK) << error;
    ASSERT_EQ(rqx::component_manager()->GetClassObject(kExtensionCID, nsIFactory::IID,
                                                        reinterpret_cast<void**>(&factory_)),
              NS_OK);
  }
  // The factory is released before the runtime shuts down, then the caller's XDG_STATE_HOME is put
  // back, or removed if there was none.
  void TearDown() override {
    if (factory_) factory_->Release();
    rqx::runtime_shutdown();
    if (had_state_)
      setenv("XDG_STATE_HOME", old_state_.c_str(), 1);
    else
      unsetenv("XDG_STATE_HOME");
  }

  IRavenquillExtension* create() {
    IRavenquillExtension* x = nullptr;
    EXPECT_EQ(factory_->CreateInstance(nullptr, IRavenquillExtension::IID, reinterpret_cast<void**>(&x)), NS_OK);
    return x;
  }
  // True while at least one thread more than the baseline exists.
  bool core_running() const { return thread_count() > baseline_threads_; }

  rq_test::temp_dir state;
  rqx::loaded_library* library_ = nullptr;
  nsIFactory* factory_ = nullptr;
  size_t baseline_threads_ = 0;
  bool had_state_ = false;
  std::string old_state_;
};

TEST_F(ComponentModule, AggregationIsRefusedAndCreatesNothing) {
  // A non-null outer object is what makes this an aggregation request.
  nsISupports* outer = reinterpret_cast<nsISupports*>(factory_);  // any object will do
  // The non-null start value shows that a refused call writes null into the result rather than
  // leaving it untouched.
  void* result = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(factory_->CreateInstance(outer, IRavenquillExtension::IID, &result), NS_ERROR_NO_AGGREGATION);
  EXPECT_EQ(result, nullptr);
  EXPECT_FALSE(core_running());

  // With one instance alive a refused creation leaves the count at one: releasing that instance
  // stops the core.
  IRavenquillExtension* x = create();
  ASSERT_TRUE(x);
  EXPECT_TRUE(core_running());
  EXPECT_EQ(factory_->CreateInstance(outer, nsISupports::IID, &result), NS_ERROR_NO_AGGREGATION);
  EXPECT_TRUE(core_running());
  EXPECT_EQ(x->Release(), 0u);
  EXPECT_FALSE(core_running());
}

// The thread count after the first instance is kept as the running level; a second instance must
// not raise it.
TEST_F(ComponentModule, TwoInstancesStartTheCoreOnceAndTheLastStopsIt) {
  IRavenquillExtension* a = create();
  ASSERT_TRUE(a);
  const size_t running = thread_count();
  EXPECT_GT(running, baseline_threads_);
  u16arg user(u"alice"), pass(u"pw");
  a->SetUser(user.s, pass.s);

  IRavenquillExtension* b = create();
  ASSERT_TRUE(b);
  EXPECT_EQ(thread_count(), running);  // no second network thread
  // The user set through a is visible through b, so both instances share one core.
  EXPECT_EQ(user_name_of(b), "alice");  // the sync client was not made afresh

  EXPECT_EQ(a->Release(), 0u);
  EXPECT_EQ(thread_count(), running);
  EXPECT_EQ(user_name_of(b), "alice");

  EXPECT_EQ(b->Release(), 0u);
  EXPECT_FALSE(core_running());

  // An instance after the core stopped gets a fresh core.
  IRavenquillExtension* c = create();
  ASSERT_TRUE(c);
  EXPECT_TRUE(core_running());
  // The fresh core starts with an empty user name.
  EXPECT_EQ(user_name_of(c), "");
  EXPECT_EQ(c->Release(), 0u);
  EXPECT_FALSE(core_running());
}

TEST_F(ComponentModule, QueryInterfaceAnswersItsOwnInterfaceAndNsISupportsAtOneAddress) {
  IRavenquillExtension* x = create();
  ASSERT_TRUE(x);
  void* as_supports = nullptr;
  void* as_extension = nullptr;
  ASSERT_EQ(x->QueryInterface(nsISupports::IID, &as_supports), NS_OK);
  ASSERT_EQ(x->QueryInterface(IRavenquillExtension::IID, &as_extension), NS_OK);
  EXPECT_EQ(as_supports, as_extension);
  EXPECT_EQ(as_supports, static_cast<void*>(x));
  for (const nsIID* other : {&IRavenquillInfo::IID, &IRavenquillLocalNote::IID, &nsIFactory::IID, &nsIObserver::IID}) {
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(x->QueryInterface(*other, &p), NS_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
  }
  // Reference counts: 1 from creation plus the two queries.
  EXPECT_EQ(x->AddRef(), 4u);
  EXPECT_EQ(x->Release(), 3u);
  EXPECT_EQ(x->Release(), 2u);
  EXPECT_EQ(x->Release(), 1u);

  // The info and note objects answer theirs and nsISupports only.
  IRavenquillInfo* info = nullptr;
  IRavenquillLocalNote* note = nullptr;
  ASSERT_EQ(x->GetInfo(&info), NS_OK);
  ASSERT_EQ(x->GetLocalNote(&note), NS_OK);
  void* p = nullptr;
  EXPECT_EQ(info->QueryInterface(nsISupports::IID, &p), NS_OK);
  EXPECT_EQ(p, static_cast<void*>(info));
  // Balances the reference the QueryInterface just above added.
  info->Release();
  EXPECT_EQ(info->QueryInterface(IRavenquillExtension::IID, &p), NS_NOINTERFACE);
  EXPECT_EQ(note->QueryInterface(IRavenquillLocalNote::IID, &p), NS_OK);
  // Balances the reference the QueryInterface just above added.
  note->Release();
  EXPECT_EQ(note->QueryInterface(IRavenquillInfo::IID, &p), NS_NOINTERFACE);
  // They do not keep the core alive, and read defaults rather than freed state once it is gone.
  EXPECT_EQ(x->Release(), 0u);
  EXPECT_FALSE(core_running());
  // The info object is still held here after its extension's last Release.
  nsStringContainer s;
  NS_StringContainerInit(s);
  EXPECT_EQ(info->GetStatus(s), NS_OK);
  EXPECT_EQ(out_text(s), "ravenquill.kernel.status.idle");
  NS_StringContainerFinish(s);
  EXPECT_EQ(info->Release(), 0u);
  EXPECT_EQ(note->Release(), 0u);
}

// The object made for an interface it does not answer is destroyed again, so no core thread is
// left behind.
TEST_F(ComponentModule, CreatingForAnUnknownInterfaceDestroysTheObjectAgain) {
  void* p = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(factory_->CreateInstance(nullptr, nsIObserver::IID, &p), NS_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_FALSE(core_running());
}

TEST_F(ComponentModule, RegisteringTwiceLeavesOneEntryAndUnregisteringRemovesIt) {
  auto entries = rqx::category_entries("xpcom-startup");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, "RavenquillExtension");
  EXPECT_EQ(entries[0].second, RAVENQUILL_EXTENSION_CONTRACTID);

  // A second registration under another location must not add a second startup entry.
  ASSERT_EQ(library_->module->RegisterSelf(rqx::component_manager(), nullptr, "again", "native"), NS_OK);
  EXPECT_EQ(rqx::category_entries("xpcom-startup").size(), 1u);

  EXPECT_EQ(rqx::unregister_component(library_), NS_OK);
  EXPECT_TRUE(rqx::category_entries("xpcom-startup").empty());
  // The class went with it.
  void* p = nullptr;
  EXPECT_EQ(rqx::component_manager()->CreateInstanceByContractID(RAVENQUILL_EXTENSION_CONTRACTID, nullptr,
                                                                 nsISupports::IID, &p),
            NS_ERROR_FACTORY_NOT_REGISTERED);
}

// A component manager that is no service manager: the register step hands its failure back.
class BareManager final : public nsIComponentManager, public nsIComponentRegistrar {
public:
  // Answers only nsIComponentRegistrar, so anything needing another interface from this manager
  // fails with NS_NOINTERFACE.
  NS_IMETHOD QueryInterface(const nsIID& iid, void** result) override {
    *result = nullptr;
    if (iid.Equals(nsIComponentRegistrar::IID)) {
      *result = static_cast<nsIComponentRegistrar*>(this);
      return NS_OK;
    }
    return NS_NOINTERFACE;
  }
  // Constant counts: the object lives on the stack and must not be deleted through Release.
  nsrefcnt AddRef() override { return 1; }
  nsrefcnt Release() override { return 1; }
  NS_IMETHOD GetClassObject(const nsCID&, const nsIID&, void**) override { return NS_ERROR_NOT_IMPLEMENTED; }
  NS_IMETHOD GetClassObjectByContractID(const char*, const nsIID&, void**) override { return NS_ERROR_NOT_IMPLEMENTED; }
  NS_IMETHOD CreateInstance(const nsCID&, nsISupports*, const nsIID&, void**) override {
    return NS_ERROR_NOT_IMPLEMENTED;
  }
  NS_IMETHOD CreateInstanceByContractID(const char*, nsISupports*, const nsIID&, void**) override {
    return NS_ERROR_NOT_IMPLEMENTED;
  }
  NS_IMETHOD RegisterFactoryLocation(const nsCID&, const char*, const char*, nsIFile*, const char*,
                                     const char*) override {
    ++registered;
    return NS_OK;
  }
  NS_IMETHOD UnregisterFactoryLocation(const nsCID&, nsIFile*) override { return NS_OK; }
  // How many times RegisterFactoryLocation was called.
  int registered = 0;
};

TEST_F(ComponentModule, RegisterFailuresAreHandedBackUnchanged) {
  BareManager bare;
  // The factory location is still registered (registered reaches 1) before the later step fails,
  // and that NS_NOINTERFACE comes back as the result.
  EXPECT_EQ(library_->module->RegisterSelf(static_cast<nsIComponentManager*>(&bare), nullptr, "x", "native"),
            NS_NOINTERFACE);
  EXPECT_EQ(bare.registered, 1);
  EXPECT_EQ(library_->module->UnregisterSelf(static_cast<nsIComponentManager*>(&bare), nullptr, "x"),
            NS_NOINTERFACE);
}

TEST_F(ComponentModule, LogFileLivesInTheStateFolderAndAnExistingFileIsKept) {
  // The log name follows the running program: for a test binary named component_tests the file is
  // <state>/Ravenquill/component_tests.log.
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").stem().string();
  const std::string folder = state.path().string() + "/Ravenquill";
  const std::string log = folder + "/" + exe + ".log";
  IRavenquillExtension* x = create();
  ASSERT_TRUE(x);
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0) << log;
  // Only the owner may read and write the log, and only the owner may enter the folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(x->Release(), 0u);

  // A file that is already there is neither deleted nor cut by the next start.
  { std::ofstream(log, std::ios::trunc) << "someone else's lines\n"; }
  // The inode identifies the file itself, so a matching inode after the restart shows it was not
  // replaced by a new file of the same name.
  const ino_t inode = [&] { struct stat s {}; stat(log.c_str(), &s); return s.st_ino; }();
  x = create();
  ASSERT_TRUE(x);
  std::ifstream in(log);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "someone else's lines\n");
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);
  EXPECT_EQ(x->Release(), 0u);

  // A symbolic link in its place is not followed.
  const std::string target = state.file("elsewhere");
  { std::ofstream(target) << "x"; }
  std::filesystem::remove(log);
  std::filesystem::create_symlink(target, log);
  x = create();
  ASSERT_TRUE(x);
  // The target still holds its single byte, so nothing was written or truncated through the link.
  EXPECT_EQ(std::filesystem::file_size(target), 1u);
  EXPECT_TRUE(std::filesystem::is_symlink(log));
  EXPECT_EQ(x->Release(), 0u);
}

TEST(ComponentLibrary, ExportsOnlyItsEntryPoint) {
  // Each output line is "address kind name"; --defined-only leaves out symbols the library only
  // imports.
  FILE* p = popen("nm -D --defined-only " RQ_FFX_COMPONENT, "r");
  ASSERT_TRUE(p);
  std::set<std::string> names;
  char line[4096];
  while (fgets(line, sizeof line, p)) {
    std::istringstream fields(line);
    std::string address, kind, name;
    fields >> address >> kind >> name;
    if (!name.empty()) names.insert(name);
  }
  // A nonzero status means nm failed, and the names gathered would then prove nothing.
  ASSERT_EQ(pclose(p), 0);
  EXPECT_EQ(names, std::set<std::string>{"NSGetModule"});
}

// Load, use and unload the library many times; each unload really takes it out of the process
// (run under the sanitizer build this also finds leaks and uses after free across the cycles).
TEST(ComponentLibrary, LoadUseUnloadCycles) {
  rq_test::temp_dir state;
  // Each cycle's log and data go to this temporary folder rather than the user's.
  setenv("XDG_STATE_HOME", state.path().c_str(), 1);
  // The request each cycle leaves in flight goes to a loopback port where nothing listens.
  setenv("RAVENQUILL_SERVICE_HOST", ("127.0.0.1:" + std::to_string(closed_port())).c_str(), 1);
  for (int cycle = 0; cycle < 25; ++cycle) {
    ASSERT_TRUE(rqx::runtime_start());
    rqx::loaded_library* library = nullptr;
    std::string error;
    ASSERT_EQ(rqx::load_component(RQ_FFX_COMPONENT, library, error), NS_OK) << error;
    // Creates the objects named in the startup category; after one registration exactly one
    // service exists.
    ASSERT_EQ(rqx::create_startup_services(), NS_OK);
    EXPECT_EQ(rqx::service_count(), 1u);
    nsIServiceManager* services = nullptr;
    ASSERT_EQ(NS_GetServiceManager(&services), NS_OK);
    IRavenquillExtension* x = nullptr;
    ASSERT_EQ(services->GetServiceByContractID(RAVENQUILL_EXTENSION_CONTRACTID, IRavenquillExtension::IID,
                                               reinterpret_cast<void**>(&x)),
              NS_OK);
    // The service manager reference is dropped at once; the extension obtained from it holds its
    // own.
    services->Release();
    const std::string state_folder = state.path().string();
    // The path is widened byte by byte, which gives the right UTF-16 text only for an ASCII path.
    u16arg user(u"cycle"), pass(u"pw"), folder(std::u16string(state_folder.begin(), state_folder.end()));
    x->SetDataFolder(folder.s);
    x->SetUser(user.s, pass.s);
    IRavenquillLocalNote* note = nullptr;
    ASSERT_EQ(x->GetLocalNote(&note), NS_OK);
    u16arg text(u"note of cycle");
    note->SetNotes(text.s);
    nsStringContainer s;
    NS_StringContainerInit(s);
    note->GetNotes(s);
    EXPECT_EQ(out_text(s), "note of cycle");
    NS_StringContainerFinish(s);
    note->Release();
    x->Update();  // a request in flight at shut-down is abandoned
    x->Poll();
    x->Release();
    rqx::runtime_shutdown();
    // With RTLD_NOLOAD dlopen returns the library only if it is already in the process and never
    // loads it, so null shows the shutdown really unloaded it.
    EXPECT_EQ(dlopen(RQ_FFX_COMPONENT, RTLD_NOW | RTLD_NOLOAD), nullptr) << "cycle " << cycle << ": still loaded";
  }
  // Both variables are removed, not restored, once the cycles end.
  unsetenv("XDG_STATE_HOME");
  unsetenv("RAVENQUILL_SERVICE_HOST");
}

}  // namespace
