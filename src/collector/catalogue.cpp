#include "collector/catalogue.h"

namespace kelvo::collector {

const std::array<HistogramSpec, 3> histogramSpecs = {{
    {"w", "op_w_latency_in_bytes_histogram", "ceph_osd_op_w_latency_seconds",
     "Latency of client write operations including queue time, in seconds",
     "ceph_osd_op_w_size_bytes", "Size of client write operations in bytes"},
    {"r", "op_r_latency_out_bytes_histogram", "ceph_osd_op_r_latency_seconds",
     "Latency of client read operations including queue time, in seconds",
     "ceph_osd_op_r_size_bytes", "Size of client read operations (bytes returned) in bytes"},
    {"rw", "op_rw_latency_in_bytes_histogram", "ceph_osd_op_rw_latency_seconds",
     "Latency of client read-modify-write operations including queue time, in seconds",
     "ceph_osd_op_rw_size_bytes", "Size of client read-modify-write operations in bytes"},
}};

const std::array<BluestoreSpec, 5> bluestoreCounterSpecs = {{
    {"deferred_write_ops", "ceph_osd_bluestore_deferred_write_ops",
     "BlueStore deferred-write operations (writes routed through the SSD WAL fast path)"},
    {"deferred_write_bytes", "ceph_osd_bluestore_deferred_write_bytes",
     "BlueStore deferred-write bytes routed through the SSD WAL fast path"},
    {"bluestore_write_deferred", "ceph_osd_bluestore_write_deferred",
     "BlueStore write transactions taking the deferred path (alternative counter, includes "
     "replica subops)"},
    {"bluestore_write_deferred_bytes", "ceph_osd_bluestore_write_deferred_bytes",
     "BlueStore deferred-write bytes (alternative counter, includes replica subops)"},
    {"bluestore_write_big_deferred", "ceph_osd_bluestore_write_big_deferred",
     "BlueStore large writes that took the deferred path despite exceeding "
     "bluestore_prefer_deferred_size"},
}};

// "state_kv_commiting_lat" is spelled with one "t" because that is the name the OSD reports;
// the exported name is spelled correctly.
const std::array<BluestoreSpec, 9> bluestoreLatencySpecs = {{
    {"kv_sync_lat", "ceph_osd_bluestore_kv_sync_seconds",
     "BlueStore RocksDB kv-sync (fsync) latency. Gates the client ack for deferred writes."},
    {"kv_commit_lat", "ceph_osd_bluestore_kv_commit_seconds",
     "BlueStore RocksDB kv-commit latency."},
    {"kv_flush_lat", "ceph_osd_bluestore_kv_flush_seconds", "BlueStore RocksDB kv-flush latency."},
    {"kv_final_lat", "ceph_osd_bluestore_kv_final_seconds", "BlueStore kv-final phase latency."},
    {"state_kv_queued_lat", "ceph_osd_bluestore_state_kv_queued_seconds",
     "BlueStore op-state time spent queued waiting for kv commit."},
    {"state_kv_commiting_lat", "ceph_osd_bluestore_state_kv_committing_seconds",
     "BlueStore op-state time spent in the kv-committing phase."},
    {"state_deferred_queued_lat", "ceph_osd_bluestore_state_deferred_queued_seconds",
     "BlueStore op-state time deferred writes spent queued before HDD flush. Backpressure "
     "indicator."},
    {"state_deferred_aio_wait_lat", "ceph_osd_bluestore_state_deferred_aio_wait_seconds",
     "BlueStore op-state time spent waiting for async deferred I/O (HDD seek + write) to "
     "complete."},
    {"state_deferred_cleanup_lat", "ceph_osd_bluestore_state_deferred_cleanup_seconds",
     "BlueStore op-state time spent in the deferred-write cleanup phase."},
}};

}  // namespace kelvo::collector
