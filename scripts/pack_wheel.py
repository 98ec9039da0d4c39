"""Packs a cross-built velk into a wheel, for scripts/aarch64: the files that
`cmake --install` put in STAGE, and the core metadata of the sdist (its
PKG-INFO, which scikit-build-core writes from pyproject.toml as it writes a
wheel's METADATA). A cross build cannot go through pip, which tags a wheel
with the interpreter that runs it.

  python scripts/pack_wheel.py STAGE SDIST TAG OUTDIR     (TAG: cp314-cp314-linux_aarch64)
"""

import base64
import hashlib
import os
import sys
import tarfile
import zipfile


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def main(stage, sdist, tag, outdir):
    with tarfile.open(sdist) as archive:
        top = archive.getnames()[0].split("/")[0]
        metadata = archive.extractfile(f"{top}/PKG-INFO").read()
        licence = archive.extractfile(f"{top}/LICENSE").read()
    name, version = top.rsplit("-", 1)
    info = f"{name}-{version}.dist-info"
    wheel_file = (f"Wheel-Version: 1.0\nGenerator: velk scripts/pack_wheel.py\n"
                  f"Root-Is-Purelib: false\nTag: {tag}\n").encode()
    files = []
    for folder, _, names in sorted(os.walk(stage)):
        for file_name in sorted(names):
            path = os.path.join(folder, file_name)
            with open(path, "rb") as handle:
                files.append((os.path.relpath(path, stage), handle.read()))
    files += [(f"{info}/METADATA", metadata), (f"{info}/WHEEL", wheel_file),
              (f"{info}/licenses/LICENSE", licence)]
    record = "\n".join([record_line(n, d) for n, d in files] + [f"{info}/RECORD,,", ""])
    target = os.path.join(outdir, f"{name}-{version}-{tag}.whl")
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as wheel:
        for file_name, data in files + [(f"{info}/RECORD", record.encode())]:
            entry = zipfile.ZipInfo(file_name, date_time=(2020, 1, 1, 0, 0, 0))
            entry.external_attr = (0o755 if file_name.endswith(".so") else 0o644) << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(entry, data)
    print(target)


if __name__ == "__main__":
    main(*sys.argv[1:])
