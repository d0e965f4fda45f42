# Read by CTest before it runs any test, so every test and every program that a test starts
# inherits it: the deployment hosts point at loopback, where nothing listens on port 9, and no
# test asks the machine's resolver for, or sends to, a host off the machine. A test that runs its
# own service on loopback sets its own values over these.
set(ENV{QV_WEB_SERVICE_HOST} "127.0.0.1:9")
set(ENV{QV_UPDATE_ENDPOINT} "https://127.0.0.1:9/updates.json")
set(ENV{QV_INTERNET_CHECK_HOST} "localhost")
