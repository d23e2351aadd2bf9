// The GPS position from the router's GPS daemon, through libgps.
//
// libgps drags a long chain of libraries behind it (systemd, dbus, gcrypt,
// compressors), about a megabyte resident. Most routers have no GPS, so the
// library is loaded only when a position is first read, and kept from then on.
#include "telemetry/measurements.h"

#include "core/clock.h"
#include "core/log.h"
#include "core/utils.h"

#include <dlfcn.h>
#include <gps.h>

#include <cerrno>
#include <cmath>

namespace velmo {

namespace {

constexpr int kAttempts = 20;
constexpr int64_t kAttemptWaitMs = 2000;
// Waits for data in slices and measures the attempt with the clock seam, so
// that tests can run the attempts without waiting 40 seconds.
constexpr int kWaitSliceUs = 100000;

// The calls of libgps this reader makes, typed by the library's own header.
struct GpsLibrary {
    decltype(&gps_open) open = nullptr;
    decltype(&gps_stream) stream = nullptr;
    decltype(&gps_waiting) waiting = nullptr;
    decltype(&gps_read) read = nullptr;
    decltype(&gps_close) close = nullptr;
    decltype(&gps_errstr) errstr = nullptr;
};

template <typename Function>
bool resolve(void* handle, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(handle, name));
    return function != nullptr;
}

// The library, loaded at the first call; null (logged at every call) when it
// cannot be loaded. Only the state-machine thread reads the GPS.
const GpsLibrary* gps_library() {
    static GpsLibrary library;
    static bool loaded = false;
    if (loaded) return &library;
    void* handle = dlopen(VELMO_LIBGPS_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr || !resolve(handle, "gps_open", library.open) ||
        !resolve(handle, "gps_stream", library.stream) || !resolve(handle, "gps_waiting", library.waiting) ||
        !resolve(handle, "gps_read", library.read) || !resolve(handle, "gps_close", library.close) ||
        !resolve(handle, "gps_errstr", library.errstr)) {
        vlog(LOG_ERR, "read_gps_position: Failed to load the GPS client library: %s", dlerror());
        if (handle != nullptr) dlclose(handle);
        return nullptr;
    }
    loaded = true;
    return &library;
}

bool wait_for_data(const GpsLibrary& gps, const gps_data_t& data) {
    int64_t deadline = monotonic_ms() + kAttemptWaitMs;
    do {
        if (gps.waiting(&data, kWaitSliceUs)) return true;
    } while (monotonic_ms() < deadline);
    return false;
}

}  // namespace

GpsPosition read_gps_position() {
    GpsPosition position;
    std::string port = file_get_key_value("/opt/gps/etc/settings", "MOD_GPS_GPSD_PORT_LISTEN");
    const GpsLibrary* library = gps_library();
    if (library == nullptr) return position;
    const GpsLibrary& gps = *library;

    gps_data_t data {};
    if (gps.open("127.0.0.1", port.c_str(), &data) != 0) {
        vlog(LOG_INFO, "Failed to connect to GPS daemon ('127.0.0.1:%s'): %s.", port.c_str(), gps.errstr(errno));
        vlog(LOG_DEBUG, "Please make sure that GPSD is enabled in GPS settings.");
        return position;
    }
    gps.stream(&data, WATCH_ENABLE, nullptr);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (!wait_for_data(gps, data)) continue;
        errno = 0;
        if (gps.read(&data, nullptr, 0) == -1) {
            vlog(LOG_ERR, "Error while reading gps data: %s", gps.errstr(errno));
            position = GpsPosition();
            continue;
        }
        if ((data.fix.mode == MODE_2D || data.fix.mode == MODE_3D) && !std::isnan(data.fix.latitude) &&
            !std::isnan(data.fix.longitude)) {
            position.latitude = static_cast<float>(data.fix.latitude);
            position.longitude = static_cast<float>(data.fix.longitude);
            position.altitude = static_cast<float>(data.fix.altMSL);
            break;
        }
    }
    gps.stream(&data, WATCH_DISABLE, nullptr);
    gps.close(&data);
    return position;
}

}  // namespace velmo
