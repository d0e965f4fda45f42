// Application start-up; see startup.h.
#include "app/startup.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>

#include "app/command_dispatcher.h"
#include "app/event_emitter.h"
#include "app/event_payloads.h"
#include "app/key_commands.h"
#include "app/key_package.h"
#include "app/log_writer.h"
#include "app/update_tasks.h"
#include "app/updater.h"
#include "common/debug_text.h"
#include "common/fatal.h"

namespace qv::app {
namespace {

struct ContextJob {
  const std::function<AppContext()>* builder;
  std::optional<AppContext> context;
};

// Either way the builder fails, by an exception or by a broken invariant, start-up ends here
// with the one line and code 101, before anything else of it runs.
[[noreturn]] void context_creation_failed() {
  std::fprintf(stderr, "the generated application context failed during its creation\n");
  std::fflush(stderr);
  std::_Exit(kFatalExitCode);
}

void* build_context_entry(void* argument) {
  auto* job = static_cast<ContextJob*>(argument);
  set_thread_fatal_handler([](std::string_view) { context_creation_failed(); });
  try {
    job->context = (*job->builder)();
  } catch (...) {
    context_creation_failed();
  }
  return nullptr;
}

}  // namespace

std::string second_instance_line(std::string_view product_name,
                                 const std::vector<std::string>& args, std::string_view cwd) {
  std::string line(product_name);
  line += ", [";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ", ";
    append_debug_quoted(line, args[i]);
  }
  line += "], ";
  line += cwd;
  return line;
}

void on_second_instance(EventSink& events, std::string_view product_name,
                        const std::vector<std::string>& args, std::string_view cwd,
                        std::FILE* output) {
  std::fprintf(output, "%s\n", second_instance_line(product_name, args, cwd).c_str());
  std::fflush(output);
  emit_or_report(events, "single-instance", encode_instance_payload(args, cwd), output);
}

AppContext build_context_on_thread(const AssetTable& assets) {
  return build_context_on_thread([&assets] { return build_app_context(assets); });
}

AppContext build_context_on_thread(const std::function<AppContext()>& builder) {
  ContextJob job{&builder, std::nullopt};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextThreadStack);
  pthread_t thread;
  const int error = pthread_create(&thread, &attributes, &build_context_entry, &job);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(error));
    std::fflush(stderr);
    std::_Exit(kFatalExitCode);
  }
  pthread_setname_np(thread, "qv-gen-context");
  pthread_join(thread, nullptr);
  return std::move(*job.context);
}

int run(ShellPlatform& shell, const AssetTable& assets) {
  FileLog log;
  EventEmitter events(shell);
  CommandServices services;
  // Declared after what its tasks use, so that its threads have ended before any of that goes.
  TaskRuntime runtime;

  services.events = &events;
  services.log = &log;
  services.runtime = &runtime;
  services.generate_keypair = generate_wallet_keys;
  services.address_from_phrase = wallet_address_from_phrase;
  services.total_memory = system_total_memory;
  services.end_process = exit_program;
  services.restart_application = [&shell] {
    shell.request_restart();
    // The main thread ends the process once the new one is started.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  };

  ShellSetup setup;
  setup.plugins = {ShellPlugin::clipboard, ShellPlugin::process, ShellPlugin::updater,
                   ShellPlugin::single_instance};
  setup.command_handler = [&services](CommandCall call) {
    return dispatch_command(services, std::move(call));
  };
  setup.setup_hook = [&services]() -> Status {
    // The update check runs beside the program and reports only on the standard output. It talks
    // to the update endpoint, so it gets a thread of its own rather than a worker of the pool.
    services.runtime->run_on_own_thread([&services] { startup_update_check(services); });
    return ok_status();
  };
  setup.on_second_instance = [&events](std::vector<std::string> args, std::string cwd) {
    on_second_instance(events, kProductName, args, cwd);
  };

  const AppContext context = build_context_on_thread(assets);
  // Commands arrive only once the shell runs, so the setting is in place before the first one.
  services.web_service_host = context.config.web_service_host;
  services.internet_check_host = context.config.internet_check_host;
  services.snapshot_port = context.config.snapshot_port;
  // The executable is found now, before any update can have replaced it.
  services.updater = updater_settings_from_config(context.config);
  const Status status = shell.run(context, std::move(setup));
  if (!status.ok()) {
    std::fprintf(stderr, "error while running the application: %s\n", status.error().c_str());
    std::fflush(stderr);
    std::_Exit(kFatalExitCode);
  }
  // Tasks still running (a node, a download) simply stop with the process.
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace qv::app
