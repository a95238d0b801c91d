"""Read-modify-write load: compound operations (a compare, then a write) on existing objects,
and overwrites of existing objects, which move the OSDs' rmw histograms and deferred counters."""
import os
import sys

import rados

conf = sys.argv[1]
cluster = rados.Rados(conffile=conf)
cluster.connect(timeout=30)
ioctx = cluster.open_ioctx("bench")
try:
    for size in (4096, 65536, 1 << 20):
        for i in range(24):
            name = f"rmw-{size}-{i}"
            data = os.urandom(size)
            ioctx.write_full(name, data)
            # Compare the first bytes with what is there, then write: one operation that reads and
            # writes, counted by the OSD as a read-modify-write.
            op = ioctx.create_write_op()
            op.cmpext(data[:512], 0)
            op.write(os.urandom(size // 2), size // 4)
            ioctx.operate_write_op(op, name)
            ioctx.release_write_op(op)
            # A plain overwrite of part of an existing object.
            ioctx.write(name, os.urandom(size // 2), 0)
finally:
    ioctx.close()
    cluster.shutdown()
print("rmw load done")
