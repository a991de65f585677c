#include "app/startup.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/diagnostics.h"
#include "store/secret_backend.h"
#include "web/event_bus.h"
#include "jobs/callback_queue.h"
#include "app/settings.h"
#include "web/env_check.h"
#include "feed/feed.h"
#include "app/host_identity.h"
#include "web/publish.h"
#include "jobs/recovery.h"
#include "app/runtime.h"
#include "web/session.h"
#include "app/instance_guard.h"
#include "app/page_file.h"
#include "app/tray.h"
#include "web/management.h"
#include "platform/file_size_limit.h"
#include "platform/temp_folder.h"
#include "quireline_ext/platform/temp_file.h"

namespace lumaquill {

namespace asio = boost::asio;

void shut_down() {
  note(Priority::kInfo, "shutting down");
  // The token it leads to ends with the agent; nothing opens the page from now on.
  if (auto page_file = page_file_cell().get()) page_file->remove();
  if (auto bus = bus_cell().get()) bus->send(BusEvent::shutdown());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Like ending the process from the task manager: every store has already written its state,
  // jobs still printing are taken up again at the next start, and the next start deletes the
  // temporary files they leave.
  std::_Exit(0);
}

asio::awaitable<void> bootstrap(std::shared_ptr<JobServices> services, std::chrono::milliseconds first_pause) {
  auto pause = first_pause;
  for (;;) {
    if (auto state = services->state->try_lock(); state && (*state)->feed) co_return;
    co_await reload_printer_ids(services);
    auto refreshed = co_await refresh_host(services);
    if (refreshed.ok()) co_return;
    asio::steady_timer timer(services->executor, pause);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::seconds(300));
  }
}

namespace {

// Takes the agent's own folder for temporary files, and makes it theirs. Taking it deletes what
// an earlier run left there, unless another agent of the user runs and uses it. A folder that
// cannot be used leaves the files in the temporary directory, where nothing deletes what a kill
// leaves behind.
std::unique_ptr<platform::TempFolder> take_temp_folder() {
  auto folder = platform::take_temp_folder();
  if (!folder) {
    note(Priority::kWarning, "temporary files are kept in " + quireline::temp_folder().string() +
                                 ", not in a folder of the agent's own: " + folder.error());
    return nullptr;
  }
  const auto& swept = (*folder)->swept();
  if (!swept) {
    note(Priority::kWarning, "cannot delete what an earlier run left: " + swept.error());
  } else if (*swept > 0) {
    note(Priority::kInfo, "deleted " + std::to_string(*swept) + " temporary files an earlier run left");
  }
  quireline::use_temp_folder((*folder)->path());
  note(Priority::kInfo, "temporary files: " + (*folder)->path().string());
  return std::move(*folder);
}

// Stops the feed and the headless browser when the shutdown event goes out; ends with the bus.
// The agent ends without running destructors, so the browser would otherwise outlive it until it
// noticed its pipe was gone.
asio::awaitable<void> watch_for_shutdown(std::shared_ptr<JobServices> services,
                                         std::shared_ptr<quireline::WebPageRenderer> web_pages,
                                         std::unique_ptr<EventBus::Receiver> events) {
  for (;;) {
    auto event = co_await events->recv();
    if (!event) co_return;
    if (event->kind == BusEvent::Kind::Shutdown) {
      co_await stop_feed(services);
      auto close_browser = [web_pages] { web_pages->close(); };
      co_await quireline::run_blocking(*services->blocking, std::move(close_browser));
      co_return;
    }
  }
}

asio::awaitable<int> serve(std::shared_ptr<Runtime> rt, InstanceCheck& instance) {
  auto ex = rt->executor();
  auto& blocking = rt->blocking();
  // Taken over first: the session may end the agent at any moment once the page is open, and
  // the default action would end it without telling the page. Asio keeps a signal that arrives
  // before the wait below.
  asio::signal_set signals(ex, SIGTERM, SIGINT);

  // The printing pipeline, the bus and the shared state. Jobs look for the Office converter and
  // the web renderer where the environment check looks.
  const quireline::EnvProbePaths helper_programs;
  auto web_pages = make_web_page_renderer(helper_programs);
  auto pipeline = make_spooler_pipeline(ex, blocking, helper_programs, web_pages, office_profile_folder());
  auto bus = EventBus::create();
  auto state = create_app_state(ex);

  // The stores. The secrets' backend is chosen here (at most the keyring's probe time), before
  // the history is first read with its key.
  const auto data_folder = data_directory();
  note(Priority::kInfo, "data folder: " + data_folder.string());
  auto choose_backend = [] { return process_secret_backend(); };
  auto backend = co_await quireline::run_blocking(blocking, std::move(choose_backend));
  const char* where = backend->kind() == SecretBackendKind::kSecretService ? " (the desktop keyring)"
                      : backend->kind() == SecretBackendKind::kSystem      ? " (the system's credential store)"
                                                                           : " (private files in the data folder)";
  note(Priority::kInfo, std::string("secrets kept in: ") + std::string(secret_backend_name(backend->kind())) + where);
  auto secrets = process_secret_stores();
  auto history = std::make_shared<History>(data_folder, secrets.protection, blocking);

  // Events for the page.
  EventSources sources = store_event_sources(history, secrets, state, blocking);
  sources.enumerate_printers = [pipeline]() { return pipeline->refreshPrinters(); };
  sources.connection_state = [](const AppStateData& data) { return connection_state(data); };
  auto publisher = std::make_shared<Publisher>(
      ex, bus, state, std::make_shared<EnvironmentCheck>(blocking, helper_programs), sources);

  // The job flow.
  JobFlowOptions options;
  options.relay_endpoint = relay_endpoint();
  options.printers_watched = [] { return subscriber_count().load() > 0; };
  auto services =
      make_job_services(ex, blocking, state, {history, job_secrets(secrets)}, pipeline, publisher, std::move(options));
  // Recovery takes up only what an earlier run left unfinished. Listed here, before the
  // management server or the bootstrap can bring the feed up: a job that arrives later belongs
  // to the message loop alone, whatever the clock says.
  auto left_unfinished = co_await find_left_unfinished(history);

  // The management server: listener, session, routes. A port that cannot be bound ends the
  // agent with code 0 (another agent of this user may hold it) and a line saying so.
  web::ApiStores api_stores{history, secrets, &blocking, agent_control(services)};
  const std::string address = listening_address();
  auto management = web::start_management_server(ex, address, publisher, std::move(api_stores));
  if (!management) {
    note(Priority::kWarning, "cannot serve the management page on " + address + " (" + management.error() +
                                 "); ending. Another program may use the port LUMAQUILL_PORT names.");
    co_return 0;
  }
  std::shared_ptr<SessionState> session = management->session;
  note(Priority::kInfo, page_address_text(session->port()));
  // The browser is handed this file, never the address with its token; the file follows the
  // token when it is replaced.
  auto page_file = std::make_shared<PageFile>(instance.folder() / kPageFileName, [session] { return page_url(*session); });
  session->on_token_replaced([page = std::weak_ptr<PageFile>(page_file), &blocking] {
    blocking.post([page] {
      auto file = page.lock();
      if (!file) return;
      if (auto written = file->write(); !written) {
        note(Priority::kWarning, "could not rewrite the file that opens the management page (" + written.error() + ")");
      }
    });
  });
  page_file_cell().set(page_file);

  {
    auto locked = co_await state->lock();
    asio::co_spawn(ex, watch_for_shutdown(services, web_pages, bus->subscribe(ex)), asio::detached);
  }
  session_cell().set(session);
  bus_cell().set(bus);

  auto open_current_page = [] {
    if (auto file = page_file_cell().get()) file->open();
  };
  auto tray = start_tray({open_current_page, [] { shut_down(); }});
  co_await quireline::run_blocking(blocking, [page_file] { page_file->open(); });
  asio::co_spawn(ex, resume_pending(services, std::move(left_unfinished)), asio::detached);
  asio::co_spawn(ex, bootstrap(services), asio::detached);
  if (auto waiter = instance.start_open_page_waiter(open_current_page); !waiter) {
    note(Priority::kError, waiter.error());
    co_return 1;
  }

  // Serve until the user's session ends the agent.
  co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  auto ending = [] { shut_down(); };
  co_await quireline::run_blocking(blocking, std::move(ending));
  co_return 0;
}

}  // namespace

int run_agent() {
  // A write past a file size limit fails like a write to a full disk instead of ending the agent.
  fail_writes_past_file_size_limit();
  auto instance = check_single_instance();
  if (!instance) {
    note(Priority::kError, instance.error());
    return 1;
  }
  if (!instance->is_first()) {
    note(Priority::kInfo, "Lumaquill already runs in this session; it opens its page");
    return 0;
  }
  note(Priority::kInfo, "Lumaquill " LUMAQUILL_VERSION " starting");
  // Held until the process ends, like the instance lock.
  const auto temp_folder = take_temp_folder();
  auto runtime = create_runtime();
  if (!runtime) {
    note(Priority::kError, runtime.error());
    return 1;
  }
  auto rt = *runtime;
  return rt->run([rt, &instance]() { return serve(rt, *instance); });
}

}  // namespace lumaquill
