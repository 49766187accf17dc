#!/usr/bin/python3
"""Rebuild assets/fonts/ from Debian's Roboto and two fontsource npm packages.

Run with Debian's interpreter from the repository root:

    /usr/bin/python3 tools/artwork/make_fonts.py

Needs the Debian packages fonts-roboto-unhinted, python3-fonttools and
python3-brotli, and npm with access to the npm registry. The npm packages
are unpacked into a temporary folder; only the converted TrueType files and
the licence texts are written into assets/fonts/.
"""

import io
import pathlib
import shutil
import subprocess
import sys
import tarfile
import tempfile

from fontTools.ttLib import TTFont

REPO = pathlib.Path(__file__).resolve().parents[2]
FONTS = REPO / "assets" / "fonts"

ROBOTO_TTF = pathlib.Path(
    "/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF/Roboto-Regular.ttf")
ROBOTO_COPYRIGHT = pathlib.Path("/usr/share/doc/fonts-roboto-unhinted/copyright")
APACHE_LICENSE = pathlib.Path("/usr/share/common-licenses/Apache-2.0")

# (npm package, pinned version, woff2 file inside the package, output name,
#  licence file name written beside it)
NPM_FONTS = [
    ("@fontsource/michroma", "5.3.0", "files/michroma-latin-400-normal.woff2",
     "Michroma-Regular.ttf", "Michroma-OFL.txt"),
    ("@fontsource/cinzel", "5.3.0", "files/cinzel-latin-700-normal.woff2",
     "1492_Quadrata_lim.TTF", "Cinzel-OFL.txt"),
]


def npm_pack(package, version, workdir):
    """Downloads one npm package tarball into workdir and returns its path."""
    out = subprocess.run(
        ["npm", "pack", "--silent", f"{package}@{version}"],
        cwd=workdir, check=True, capture_output=True, text=True).stdout
    return workdir / out.strip().splitlines()[-1]


def woff2_to_ttf(woff_bytes):
    """Decompresses a WOFF2 font into plain TrueType bytes, tables unchanged."""
    # Keep the head table's dates so that every run writes identical bytes.
    font = TTFont(io.BytesIO(woff_bytes), recalcTimestamp=False)
    font.flavor = None
    out = io.BytesIO()
    font.save(out, reorderTables=True)
    return out.getvalue()


def main():
    FONTS.mkdir(parents=True, exist_ok=True)

    shutil.copyfile(ROBOTO_TTF, FONTS / "Roboto-Regular.ttf")
    with open(FONTS / "Roboto-LICENSE.txt", "w", encoding="utf-8") as out:
        out.write(ROBOTO_COPYRIGHT.read_text(encoding="utf-8"))
        out.write("\n\n----- Full text of the Apache License 2.0 -----\n\n")
        out.write(APACHE_LICENSE.read_text(encoding="utf-8"))

    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        for package, version, member, name, licence in NPM_FONTS:
            with tarfile.open(npm_pack(package, version, tmp)) as tar:
                woff = tar.extractfile("package/" + member).read()
                licence_text = tar.extractfile("package/LICENSE").read()
            (FONTS / name).write_bytes(woff2_to_ttf(woff))
            (FONTS / licence).write_bytes(licence_text)

    for path in sorted(FONTS.glob("*.[tT][tT][fF]")):
        font = TTFont(path)
        names = font["name"]
        print(f"{path.name}: family {names.getDebugName(1)!r}, "
              f"style {names.getDebugName(2)!r}, {path.stat().st_size} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
