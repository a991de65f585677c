// The private CUPS of the tests. See private_cups.h.
#include "harness/private_cups.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "harness/wait.h"

// POSIX leaves it to the program to declare this. spawn() copies the environment from it.
extern char** environ;

namespace lumaquill::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A file that cannot be opened reads as an empty string; callers use this for logs that may not
// exist yet.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool write_file(const fs::path& path, const std::string& text, mode_t mode = 0644) {
  {
    // The inner block closes the file before the chmod and before anyone runs it: Linux refuses to
    // execute a file that is still open for writing.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return false;
  }
  return ::chmod(path.c_str(), mode) == 0;
}

std::string tail(const fs::path& log, size_t max = 1500) {
  std::string text = read_file(log);
  return text.size() > max ? text.substr(text.size() - max) : text;
}

// A port on 127.0.0.1 that nothing listens on right now.
int free_port() {
  // Binding to port 0 lets the kernel choose, and getsockname tells what it chose. The port is
  // released again before the caller uses it, so another program can take it in between; callers
  // therefore try again with a new one. 0 means failure.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// A successful connect shows that something listens there, not who. wait_for_listener also checks
// that the child is still alive.
bool port_answers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The full path of a program, also looking in the sbin folders a normal PATH may lack.
std::string find_program(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/usr/bin:/sbin:/bin";
  std::istringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  // Not found: the bare name goes back to spawn(), where execve does no PATH search. The child
  // then normally ends with 127.
  return name;
}

// Starts a program with its output in `log`. The child gets SIGTERM when the starting thread
// ends, so a crashed test program leaves no printers or daemons behind.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
            const fs::path& log) {
  // All strings and pointer arrays are built before the fork. After it, the child of a program
  // with several threads may only make async-signal-safe calls, so it must not allocate memory.
  std::string program = find_program(argv.at(0));
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool overridden = std::any_of(extra_env.begin(), extra_env.end(), [&](const std::string& x) {
      // Compares up to and including the '='. For "LC_ALL=C" that is the first 7 characters, so a
      // variable whose name only starts with LC_ALL is kept. Overridden entries are dropped
      // because a child may pick the first of two entries with the same name.
      return entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
    });
    if (!overridden) env_text.push_back(entry);
  }
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The pointers lead into env_text, and those of args into argv, so neither may change from here
  // until the fork.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Close-on-exec keeps the descriptor itself out of the started program; the copies dup2 makes as
  // its output do not have that flag. Appending lets a relaunched child add to its earlier log.
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) return -1;
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have ended between the fork and the prctl, and then its death signal would
    // never come. A changed parent ID shows that case.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out, 1);
    ::dup2(out, 2);
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::execve(program.c_str(), args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  // Also -1 when the fork failed. A program that could not be executed still returns a valid pid
  // here and shows up later as exit code 127.
  return pid;
}

// One paper size of a virtual printer, in hundredths of a millimetre as IPP has them.
struct Paper {
  const char* keyword;
  int x, y;
};

// Writes the paper part of an ippeveprinter attribute file. The first paper becomes the default
// and the only one loaded, so `papers` must not be empty. `margin` applies to all four sides, in
// the same hundredths of a millimetre.
std::string media_attributes(const std::vector<Paper>& papers, int margin) {
  // One paper as an IPP collection, used for the database, the default and the ready entry alike,
  // so the three agree on size and margins.
  auto col = [&](const Paper& p) {
    std::ostringstream c;
    c << "{ MEMBER collection media-size { MEMBER integer x-dimension " << p.x
      << " MEMBER integer y-dimension " << p.y << " } MEMBER keyword media-size-name " << p.keyword
      << " MEMBER integer media-top-margin " << margin << " MEMBER integer media-bottom-margin "
      << margin << " MEMBER integer media-left-margin " << margin
      << " MEMBER integer media-right-margin " << margin << " }";
    return c.str();
  };
  std::ostringstream a;
  a << "ATTR keyword media-supported ";
  for (size_t i = 0; i < papers.size(); ++i) a << (i ? "," : "") << papers[i].keyword;
  a << "\nATTR keyword media-default " << papers[0].keyword << "\n";
  a << "ATTR keyword media-ready " << papers[0].keyword << "\n";
  a << "ATTR collection media-col-database ";
  for (size_t i = 0; i < papers.size(); ++i) a << (i ? "," : "") << col(papers[i]);
  a << "\nATTR collection media-col-default " << col(papers[0]) << "\n";
  a << "ATTR collection media-col-ready " << col(papers[0]) << "\n";
  a << "ATTR collection media-size-supported ";
  for (size_t i = 0; i < papers.size(); ++i)
    a << (i ? "," : "") << "{ MEMBER integer x-dimension " << papers[i].x
      << " MEMBER integer y-dimension " << papers[i].y << " }";
  a << "\n";
  for (const char* side : {"top", "bottom", "left", "right"})
    a << "ATTR integer media-" << side << "-margin-supported " << margin << "\n";
  a << "ATTR keyword media-col-supported media-bottom-margin,media-left-margin,media-right-margin,"
       "media-size,media-size-name,media-top-margin\n";
  return a.str();
}

// What every virtual printer shares: PDF accepted as is (no conversion to raster on the way),
// pages delivered face down so CUPS keeps their order, and the usual job template attributes.
const char* kCommonAttributes =
    "ATTR mimeMediaType document-format-supported application/pdf,image/pwg-raster,image/urf,image/jpeg\n"
    "ATTR keyword output-bin-supported face-down\n"
    "ATTR keyword output-bin-default face-down\n"
    "ATTR rangeOfInteger copies-supported 1-99\n"
    "ATTR integer copies-default 1\n"
    "ATTR enum print-quality-supported 3,4,5\n"
    "ATTR enum print-quality-default 4\n"
    "ATTR resolution pwg-raster-document-resolution-supported 300dpi,600dpi\n";

}  // namespace

// One started daemon. The pid is -1 before the start and again once the process is reaped.
// Destroying the record does not end the process; stop() does that.
struct PrivateCups::Child {
  std::string name;
  pid_t pid = -1;
  fs::path log;
};

// True once the child listens on `port`; false when it exits first (it is then reaped) or
// stays silent for as long as any event of the tests may take.
bool PrivateCups::wait_for_listener(Child& child, int port) {
  // The wait ends early in two ways, by an answer or by an exit, and this flag tells them apart at
  // the end.
  bool exited = false;
  bool answered = wait_until(
      [&] {
        int status = 0;
        // WNOHANG only looks. A pid that has been reaped may be given to another process, so it is
        // cleared at once and stop() will not signal a stranger.
        if (child.pid > 0 && ::waitpid(child.pid, &status, WNOHANG) == child.pid) {
          exited = true;
          child.pid = -1;
        }
        return exited || port_answers(port);
      });
  return answered && !exited;
}

std::string RecordedJob::attribute(const std::string& ipp_name) const {
  auto it = attributes.find(ipp_name);
  return it == attributes.end() ? std::string() : it->second;
}

std::string PrivateCups::color_duplex_attributes() {
  // A4 is listed first and so becomes the default and loaded paper. The margins of 300 are 3 mm.
  return std::string(kCommonAttributes) +
         "ATTR boolean color-supported true\n"
         "ATTR keyword print-color-mode-supported auto,color,monochrome\n"
         "ATTR keyword print-color-mode-default color\n"
         "ATTR keyword sides-supported one-sided,two-sided-long-edge,two-sided-short-edge\n"
         "ATTR keyword sides-default one-sided\n"
         "ATTR enum orientation-requested-supported 3,4,5,6\n"
         "ATTR enum orientation-requested-default 3\n"
         "ATTR resolution printer-resolution-supported 300dpi,600dpi,1200x600dpi\n"
         "ATTR resolution printer-resolution-default 600dpi\n"
         "ATTR keyword pwg-raster-document-type-supported black_1,sgray_8,srgb_8\n"
         "ATTR keyword urf-supported CP1,IS1-4-5-19,MT1-2-3-4-5-6,RS300-600,SRGB24,W8,V1.4,DM3\n"
         "ATTR text printer-make-and-model \"Lumaquill Test Colour Duplex\"\n" +
         media_attributes({{"iso_a4_210x297mm", 21000, 29700},
                           {"na_letter_8.5x11in", 21590, 27940},
                           {"na_legal_8.5x14in", 21590, 35560},
                           {"iso_a5_148x210mm", 14800, 21000},
                           {"om_small-photo_100x150mm", 10000, 15000}},
                          300);
}

std::string PrivateCups::mono_simplex_attributes() {
  // Besides colour and duplex this printer differs in its margins, 423 or 4.23 mm, in offering
  // fewer papers and in knowing only two orientations, so tests can see a job adapt to the
  // printer.
  return std::string(kCommonAttributes) +
         "ATTR boolean color-supported false\n"
         "ATTR keyword print-color-mode-supported monochrome\n"
         "ATTR keyword print-color-mode-default monochrome\n"
         "ATTR keyword sides-supported one-sided\n"
         "ATTR keyword sides-default one-sided\n"
         "ATTR enum orientation-requested-supported 3,4\n"
         "ATTR enum orientation-requested-default 3\n"
         "ATTR resolution printer-resolution-supported 300dpi,600dpi,1200dpi\n"
         "ATTR resolution printer-resolution-default 600dpi\n"
         "ATTR keyword pwg-raster-document-type-supported black_1,sgray_8\n"
         "ATTR keyword urf-supported CP1,IS1-4-5-19,MT1-2-3-4-5-6,RS300-600,W8,V1.4,DM1\n"
         "ATTR text printer-make-and-model \"Lumaquill Test Mono Simplex\"\n" +
         media_attributes({{"iso_a4_210x297mm", 21000, 29700},
                           {"iso_a5_148x210mm", 14800, 21000},
                           {"na_letter_8.5x11in", 21590, 27940}},
                          423);
}

PrivateCups& PrivateCups::shared() {
  // Built on the first call and stopped when the process exits. The daemons get SIGTERM when the
  // thread that started them ends, so the first call belongs on a thread that lives as long as the
  // tests, such as the main one.
  static PrivateCups instance({{kColorQueue, color_duplex_attributes()},
                               {kMonoQueue, mono_simplex_attributes()}});
  // A second static, so that the environment is changed once and not on every call.
  static const bool pointed = (instance.use_for_process(), true);
  (void)pointed;
  return instance;
}

PrivateCups::PrivateCups(std::vector<VirtualPrinterSetup> printers) {
  // Daemons started before the failing step are ended at once. failure_ survives, as stop() does
  // not touch it.
  if (!start(printers)) stop();
}

PrivateCups::~PrivateCups() { stop(); }

// Returns false in every case so that start() can report and leave in one statement. The end of
// the log is copied now, since the folder it lies in is temporary.
bool PrivateCups::fail(std::string why, const fs::path& log) {
  failure_ = std::move(why);
  if (!log.empty()) failure_ += "\n--- " + log.string() + ":\n" + tail(log);
  return false;
}

bool PrivateCups::start(const std::vector<VirtualPrinterSetup>& printers) {
  const fs::path& dir = dir_.path();
  std::error_code ec;
  // cupsd runs its filters and backends as lp, which must reach the spool under our folder.
  ::chmod(dir.c_str(), 0755);
  for (const char* sub : {"etc", "etc/ppd", "spool", "spool/tmp", "cache", "state", "log", "run", "bus",
                          "printers"})
    fs::create_directories(dir / sub, ec);
  bool root = ::geteuid() == 0;
  const group* lp = root ? ::getgrnam("lp") : nullptr;
  // The account cupsd is told to use for its helpers. Only root can switch to lp; otherwise the
  // names of the current user and group are written, as an unprivileged cupsd has to stay who it
  // is.
  std::string user = "lp", group_name = "lp";
  if (!root || !lp) {
    const passwd* pw = ::getpwuid(::geteuid());
    const struct group* gr = ::getgrgid(::getegid());
    user = pw ? pw->pw_name : "nobody";
    group_name = gr ? gr->gr_name : "nogroup";
  }
  // `lp` is only set for root, who may change owners. With the modes below, the group can pass
  // through the spool without listing it and can write in its tmp folder, where the sticky bit
  // keeps users from deleting each other's files.
  if (lp) {
    (void)!::chown((dir / "spool").c_str(), 0, lp->gr_gid);
    (void)!::chown((dir / "spool/tmp").c_str(), 0, lp->gr_gid);
  }
  ::chmod((dir / "spool").c_str(), 0710);
  ::chmod((dir / "spool/tmp").c_str(), 01770);

  // The private system bus ippeveprinter insists on, even with DNS-SD turned off.
  fs::path bus = dir / "bus/sock";
  auto dbus = std::make_unique<Child>(Child{"dbus-daemon", -1, dir / "log/dbus.log"});
  // Run as a session bus, but given to the printers as their system bus through bus_env. --nofork
  // keeps the daemon under the pid that stop() will signal.
  dbus->pid = spawn({"dbus-daemon", "--session", "--address=unix:path=" + bus.string(), "--nofork",
                     "--nopidfile"},
                    {}, dbus->log);
  children_.push_back(std::move(dbus));
  // The daemon creates the socket file when it starts to listen, so the file is the sign that
  // printers can connect.
  if (!wait_until([&] { return fs::exists(bus); }))
    return fail("the private D-Bus did not start", children_.back()->log);
  std::string bus_env = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + bus.string();

  // The hook keeps what the printer got; the rename makes a record appear whole or not at all.
  fs::path hook = dir / "record-job.sh";
  // The printer runs this with the document's path as $1. For printers/q/1-a.pdf it writes
  // printers/q/1-a.pdf.attrs and then looks for printers/q.then, the file set_job_hook makes. The
  // record is in place before that script starts, so it is there even when the script fails the
  // job or takes long.
  if (!write_file(hook,
                  "#!/bin/sh\n"
                  "env | grep -E '^(IPP_|CONTENT_TYPE=)' | sort > \"$1.attrs.tmp\" && "
                  "mv \"$1.attrs.tmp\" \"$1.attrs\" || exit 1\n"
                  // What a test wants the printer to do with the job (set_job_hook).
                  "next=\"$(dirname \"$1\").then\"\n"
                  "if [ -x \"$next\" ]; then exec \"$next\" \"$1\"; fi\n",
                  0755))
    return fail("cannot write the job hook");

  // Each printer listens on a port that was free a moment ago; should another program take it
  // first, the printer exits and gets another.
  std::map<std::string, Child*> printer_children;
  // Used for the first start and for retries. The Child record is reused, so only its pid changes,
  // and the new port is stored where printer_uri() looks it up.
  auto launch_printer = [&](const VirtualPrinterSetup& p) {
    int port = free_port();
    Child* child = printer_children[p.queue];
    // -k keeps the documents after printing, which recorded_jobs needs to point at them.
    child->pid = spawn({"ippeveprinter", "-k", "-c", hook.string(), "-d", (dir / "printers" / p.queue).string(),
                        "-n", "localhost", "-p", std::to_string(port), "-r", "off", "-a",
                        (dir / "etc" / (p.queue + ".attrs")).string(), p.queue},
                       {bus_env}, child->log);
    printer_ports_[p.queue] = port;
  };
  for (const auto& p : printers) {
    fs::create_directories(dir / "printers" / p.queue, ec);
    fs::path attrs = dir / "etc" / (p.queue + ".attrs");
    if (!write_file(attrs, p.attributes)) return fail("cannot write " + attrs.string());
    children_.push_back(std::make_unique<Child>(Child{"ippeveprinter " + p.queue, -1,
                                                      dir / "log" / (p.queue + ".log")}));
    // The plain pointer stays good while children_ grows: the vector moves its unique_ptrs, not
    // the Child objects.
    printer_children[p.queue] = children_.back().get();
    // Not waited for here, so the printers come up while cupsd is being started. Their ports are
    // checked further down.
    launch_printer(p);
  }

  std::string d = dir.string();
  // Everything cupsd writes goes under the temporary folder; only its programs and data files are
  // the installed ones. Written once, whereas cupsd.conf is rewritten for each port tried.
  write_file(dir / "etc/cups-files.conf",
             "ServerRoot " + d + "/etc\nRequestRoot " + d + "/spool\nTempDir " + d +
                 "/spool/tmp\nCacheDir " + d + "/cache\nStateDir " + d + "/state\nAccessLog " + d +
                 "/log/access_log\nErrorLog " + d + "/log/error_log\nPageLog " + d +
                 "/log/page_log\nPrintcap " + d + "/run/printcap\nSystemGroup root " +
                 (root ? "lpadmin" : group_name) + "\nUser " + user + "\nGroup " + group_name +
                 "\nServerBin /usr/lib/cups\nDataDir /usr/share/cups\n");
  children_.push_back(std::make_unique<Child>(Child{"cupsd", -1, dir / "log/cupsd.log"}));
  Child* cupsd = children_.back().get();
  bool cupsd_up = false;
  for (int attempt = 0; attempt < 3 && !cupsd_up; ++attempt) {
    // A new port for each of the three tries, because losing the old one to another program is a
    // likely reason for cupsd to exit. server_ changes with it and is what the tools are given.
    cups_port_ = free_port();
    server_ = "127.0.0.1:" + std::to_string(cups_port_);
    // Every operation is open without a password, so that lpadmin can add queues without asking
    // for one.
    write_file(dir / "etc/cupsd.conf",
               "Listen " + server_ + "\nListen " + d +
                   "/run/cups.sock\nBrowsing No\nBrowseLocalProtocols none\nDefaultAuthType None\n"
                   "WebInterface No\nLogLevel info\nMaxJobs 0\n"
                   "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                   "<Policy default>\n  <Limit All>\n    Order allow,deny\n    Allow all\n  </Limit>\n"
                   "</Policy>\n");
    cupsd->pid = spawn({"cupsd", "-f", "-c", d + "/etc/cupsd.conf", "-s", d + "/etc/cups-files.conf"}, {},
                       cupsd->log);
    cupsd_up = wait_for_listener(*cupsd, cups_port_);
  }
  // cupsd reports to the ErrorLog set above, so that log is shown and not its captured output.
  if (!cupsd_up) return fail("cupsd did not start", dir / "log/error_log");

  for (const auto& p : printers) {
    bool up = wait_for_listener(*printer_children[p.queue], printer_ports_[p.queue]);
    // Two more launches after the first, three in all, each on a port of its own.
    for (int attempt = 0; attempt < 2 && !up; ++attempt) {
      launch_printer(p);
      up = wait_for_listener(*printer_children[p.queue], printer_ports_[p.queue]);
    }
    if (!up) return fail("ippeveprinter " + p.queue + " did not start", dir / "log" / (p.queue + ".log"));
    // The printer must be listening first, since "-m everywhere" asks it for its capabilities. The
    // URI is also only final now, as a relaunch changes the port.
    std::string failed = add_queue(p.queue, printer_uri(p.queue));
    if (!failed.empty()) return fail(failed);
  }

  return true;
}

std::string PrivateCups::add_queue(const std::string& queue, const std::string& device_uri) const {
  // A queue made afresh starts out rejecting jobs, so its taking jobs below is the sign that
  // cupsd's thread has finished; an old queue of that name would already take them.
  run_tool({"lpadmin", "-h", server_, "-x", queue});
  // lpadmin exits 0 even when cupsd could not read the printer; only the PPD proves the queue.
  // No -E: that would mark the queue accepting before its thread is done.
  const fs::path ppd = dir_.path() / "etc/ppd" / (queue + ".ppd");
  std::string out;
  // The inner wait gives cupsd up to 5 seconds to write the PPD; if none appears, the outer one
  // runs lpadmin again. `out` holds the words of the last run for the error message.
  bool added = wait_until([&] {
    run_tool({"lpadmin", "-h", server_, "-p", queue, "-v", device_uri, "-m", "everywhere"}, &out);
    return wait_until([&] { return fs::exists(ppd); }, 5s);
  });
  if (!added) return "queue " + queue + " has no PPD: " + out;
  // The PPD is written just before the queue is marked idle and accepting.
  bool accepting = wait_until([&] {
    std::string state;
    run_tool({"lpstat", "-h", server_, "-a", queue}, &state);
    // A prefix test: the line goes on after these words. It depends on run_tool asking for
    // untranslated output.
    return state.rfind(queue + " accepting requests", 0) == 0;
  });
  if (!accepting) return "queue " + queue + " never accepted jobs";
  // An empty string means success; any other text is the reason for the failure.
  return {};
}

void PrivateCups::use_for_process() const {
  // libcups reads these in every thread, so the pool threads of the tests see the same server.
  ::setenv("CUPS_SERVER", server_.c_str(), 1);
  ::setenv("CUPS_SERVERROOT", (dir_.path() / "etc").c_str(), 1);
}

void PrivateCups::stop() {
  // Last started, first stopped: cupsd ends before the printers it talks to, and the bus they need
  // goes last.
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
    pid_t pid = (*it)->pid;
    // Never started or already reaped. This check matters: kill() with -1 would signal every
    // process the user may signal.
    if (pid <= 0) continue;
    ::kill(pid, SIGTERM);
    int status = 0;
    // Asked politely for 3 seconds, then killed. The waitpid after SIGKILL can block, as the
    // process is certain to end, and it leaves no zombie.
    bool gone = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 3s);
    if (!gone) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    (*it)->pid = -1;
  }
  // With the list empty a second call does nothing, as when the constructor has stopped a failed
  // start and the destructor follows.
  children_.clear();
}

std::string PrivateCups::printer_uri(const std::string& queue) const {
  // A queue that was not launched here has no port and gives an empty string.
  auto it = printer_ports_.find(queue);
  return it == printer_ports_.end()
             ? std::string()
             : "ipp://127.0.0.1:" + std::to_string(it->second) + "/ipp/print";
}

int PrivateCups::run_tool(const std::vector<std::string>& argv, std::string* output) const {
  static int counter = 0;
  // A log of its own for every run, so that the output read back below belongs to this tool alone.
  fs::path log = dir_.path() / "log" / ("tool-" + std::to_string(++counter) + ".log");
  // The tools' words are read by tests, so they are the untranslated ones.
  pid_t pid = spawn(argv, {"CUPS_SERVER=" + server_, "LC_ALL=C"}, log);
  if (pid <= 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Read after the tool has ended and before the log is removed. It holds standard output and
  // standard error together.
  if (output) *output = read_file(log);
  std::error_code ec;
  fs::remove(log, ec);
  // -1 stands for a tool that did not start or was ended by a signal; 127 for one that could not
  // be executed.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool PrivateCups::set_job_hook(const std::string& queue, const std::string& script) const {
  const fs::path then = dir_.path() / "printers" / (queue + ".then");
  // An empty script takes the hook away. Removing a file that is not there is no error, so this
  // also succeeds when none was set.
  if (script.empty()) {
    std::error_code ec;
    fs::remove(then, ec);
    return !ec;
  }
  // Written aside and renamed, so a job never runs half a script.
  const fs::path aside = then.string() + ".tmp";
  // The file is executable before the rename, because the recording hook runs it only if it passes
  // its -x test. The script finds the document's path in $1.
  return write_file(aside, "#!/bin/sh\n" + script + "\n", 0755) && ::rename(aside.c_str(), then.c_str()) == 0;
}

std::vector<RecordedJob> PrivateCups::recorded_jobs(const std::string& queue) const {
  std::vector<RecordedJob> jobs;
  std::error_code ec;
  // With the error code passed, a queue without a folder gives an empty list and no exception.
  for (const auto& entry : fs::directory_iterator(dir_.path() / "printers" / queue, ec)) {
    fs::path path = entry.path();
    // Skips the documents themselves and unfinished records, whose last extension is ".tmp".
    if (path.extension() != ".attrs") continue;
    RecordedJob job;
    // stem() takes off only the last extension: "12-letter.pdf.attrs" leads to the document
    // "12-letter.pdf", and atoi stops at the dash and gives 12.
    job.document = path.parent_path() / path.stem();
    job.job_id = std::atoi(job.document.filename().c_str());  // "<id>-<name>.<ext>"
    std::istringstream lines(read_file(path));
    for (std::string line; std::getline(lines, line);) {
      auto eq = line.find('=');
      // Drops the CONTENT_TYPE line, which the hook also records, and anything without a '='.
      if (eq == std::string::npos || line.rfind("IPP_", 0) != 0) continue;
      // Turns the variable back into an IPP name: "IPP_PRINT_COLOR_MODE=color" becomes
      // "print-color-mode" with the value "color".
      std::string name = line.substr(4, eq - 4);
      for (char& c : name) c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      job.attributes[name] = line.substr(eq + 1);
    }
    jobs.push_back(std::move(job));
  }
  // A folder is listed in no fixed order. wait_for_job picks by position, so it depends on this
  // order by job ID.
  std::sort(jobs.begin(), jobs.end(),
            [](const RecordedJob& a, const RecordedJob& b) { return a.job_id < b.job_id; });
  return jobs;
}

std::optional<RecordedJob> PrivateCups::wait_for_job(const std::string& queue, size_t seen,
                                                     std::chrono::milliseconds timeout) const {
  std::vector<RecordedJob> jobs;
  // `seen` is the number of jobs the caller already knows. With 2, this waits for a third and
  // returns jobs[2], the first new one, even if more arrived meanwhile. The assignment inside the
  // condition keeps the list that met it.
  if (!wait_until([&] { return (jobs = recorded_jobs(queue)).size() > seen; }, timeout))
    return std::nullopt;
  return jobs[seen];
}

}  // namespace lumaquill::test
