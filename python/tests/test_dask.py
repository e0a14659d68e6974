"""trolvane.dask on a real cluster: a distributed.LocalCluster of two worker
processes reads files with read_copybook (the result equals decoding each
file alone) and converts files with convert_files (a missing and an
unreadable file are reported, the others complete)."""
import os

import pandas as pd
import pytest

import trolvane
import trolvane.dask as tdask
from test_copybook import CUST, CUST_LENGTH, RECORDS

distributed = pytest.importorskip("distributed")


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as cluster:
        with distributed.Client(cluster) as c:
            yield c


def many_records(seed, n):
    """n records, each RECORDS[i] with its number in the ID field."""
    out = bytearray()
    for i in range(n):
        rec = bytearray(RECORDS[(i + seed) % len(RECORDS)])
        rec[0:4] = str((i * 7 + seed) % 10000).rjust(4, "0").encode("cp037")
        out += rec
    return bytes(out)


def test_read_copybook_equals_each_file_alone(client, tmp_path):
    book = trolvane.Copybook(CUST)
    sizes = [5, 0, 40, 1, 300]
    paths = []
    for i, n in enumerate(sizes):
        p = tmp_path / f"part{i}.dat"
        p.write_bytes(many_records(i, n))
        paths.append(str(p))
    want = pd.concat([book.to_pandas(p) for p in paths], ignore_index=True)

    # A partition per file, from a glob (sorted by name) and from a list.
    ddf = tdask.read_copybook(str(tmp_path / "part*.dat"), CUST)
    assert ddf.npartitions == len(paths)
    got = ddf.compute().reset_index(drop=True)
    pd.testing.assert_frame_equal(got, want)

    # Large files cut into record ranges: blocksize of 10 records and a bit.
    ddf = tdask.read_copybook(paths, book, blocksize=10 * CUST_LENGTH + 5)
    assert ddf.npartitions > len(paths)
    got = ddf.compute().reset_index(drop=True)
    pd.testing.assert_frame_equal(got, want)
    assert list(ddf.dtypes) == list(want.dtypes)

    with_path = tdask.read_copybook(paths, book, include_path_column=True, decimals="float",
                                    blocksize=None).compute()
    assert with_path["path"].tolist() == [p for p, n in zip(paths, sizes) for _ in range(n)]
    assert str(with_path.dtypes["BAL"]) == "float64"


def test_read_copybook_skips_headers_and_footers(client, tmp_path):
    """Files with a header and a footer: the frame equals decoding each file
    alone, for fixed-length files cut into record ranges and for variable
    ones; the metadata, made before any file is read, has the frame's types."""
    book = trolvane.Copybook(CUST)
    fixed, variable = [], []
    for i, n in enumerate([25, 0, 7]):
        records = many_records(i, n)
        p = tmp_path / f"f{i}.dat"
        p.write_bytes(b"HEAD" + records + b"FOOTER")
        fixed.append(str(p))
        p = tmp_path / f"v{i}.dat"
        p.write_bytes(b"HEAD" + b"".join((CUST_LENGTH + 4).to_bytes(2, "big") + b"\0\0" +
                                         records[k:k + CUST_LENGTH]
                                         for k in range(0, len(records), CUST_LENGTH)) + b"FOOTER")
        variable.append(str(p))
    skip = dict(skip_header=4, skip_footer=6)
    for paths, fmt in ((fixed, "F"), (variable, "V")):
        want = pd.concat([book.to_pandas(p, fmt, **skip) for p in paths], ignore_index=True)
        assert len(want) == 32
        ddf = tdask.read_copybook(paths, book, fmt, blocksize=6 * CUST_LENGTH, decimals="float", **skip)
        assert list(ddf.dtypes) == list(book.to_pandas(paths[0], fmt, decimals="float", **skip).dtypes)
        ddf = tdask.read_copybook(paths, book, fmt, blocksize=6 * CUST_LENGTH, **skip)
        assert list(ddf.columns) == list(want.columns) and list(ddf.dtypes) == list(want.dtypes)
        if fmt == "F":
            assert ddf.npartitions > len(paths)
        pd.testing.assert_frame_equal(ddf.compute().reset_index(drop=True), want)
    # Options are still checked when the graph is made.
    with pytest.raises(ValueError, match="record_format"):
        tdask.read_copybook(fixed, book, "U", **skip)


def test_read_copybook_errors_name_the_file_and_record(client, tmp_path):
    good, cut = tmp_path / "a.dat", tmp_path / "b.dat"
    good.write_bytes(many_records(0, 30))
    cut.write_bytes(many_records(1, 30)[:-3])
    with pytest.raises(trolvane.RecordError) as e:
        tdask.read_copybook([good, cut], CUST, blocksize=7 * CUST_LENGTH).compute()
    assert e.value.filename == str(cut) and e.value.record == 30
    assert e.value.offset == 29 * CUST_LENGTH
    with pytest.raises(FileNotFoundError):
        tdask.read_copybook(str(tmp_path / "none*.dat"), CUST)


def test_convert_files_reports_failures_and_goes_on(client, tmp_path, program):
    from conftest import run_program
    paths = []
    for i in range(6):
        p = tmp_path / f"f{i}.dat"
        p.write_bytes(many_records(i, 50 + i))
        paths.append(str(p))
    missing, folder = str(tmp_path / "missing.dat"), str(tmp_path / "folder.dat")
    os.mkdir(folder)  # cannot be read: "impossible to read file"
    given = paths[:2] + [missing] + paths[2:4] + [folder] + paths[4:]
    result = tdask.convert_files(given, CUST_LENGTH)

    assert result.outputs == [p.replace(".dat", "_ascii.dat") for p in paths]
    failed = dict(result.failures)
    assert sorted(failed) == sorted([missing, folder])
    assert isinstance(failed[missing], trolvane.InputNotFoundError)
    assert (failed[missing].filename, str(failed[missing])) == (
        missing, f"file {missing} not found: No such file or directory")
    assert isinstance(failed[folder], trolvane.ReadError)
    assert str(failed[folder]) == f"impossible to read file {folder}: Is a directory"
    # Each output is what the command writes for that file.
    for p, out in zip(paths, result.outputs):
        mine = open(out, "rb").read()
        os.remove(out)
        status, _ = run_program(program, tmp_path, [os.path.basename(p), str(CUST_LENGTH)])
        assert status == 0 and open(out, "rb").read() == mine


def test_read_copybook_with_compressed_files_and_segments(client, tmp_path):
    """A gzip and a bzip2 file are a partition each, read decompressed; a
    raw one beside them is still cut into record ranges. With segments the
    frame is to_pandas's wide one; trees are refused."""
    import bz2
    import gzip
    from test_structure import ALT, ALT_DATA, ALT_SEGMENTS, ALT_TREE
    book = trolvane.Copybook(ALT)
    raw, gz, bz = tmp_path / "a.dat", tmp_path / "b.dat.gz", tmp_path / "c.dat.bz2"
    data = ALT_DATA * 20
    raw.write_bytes(data)
    gz.write_bytes(gzip.compress(data))
    bz.write_bytes(bz2.compress(data))
    paths = [str(raw), str(gz), str(bz)]
    want = book.to_pandas(str(raw), invalid="ignore", **ALT_SEGMENTS)
    want = pd.concat([want] * 3, ignore_index=True)
    ddf = tdask.read_copybook(paths, book, blocksize=50 * 19, strict=False, **ALT_SEGMENTS)
    assert ddf.npartitions == 5 + 2  # the raw file's 220 records in ranges of 50, then one each
    pd.testing.assert_frame_equal(ddf.compute().reset_index(drop=True), want)
    with pytest.raises(ValueError, match="to_pandas_segments"):
        tdask.read_copybook(paths, book, **ALT_TREE)
