"""trolvane over many files on a Dask cluster (or Dask's local schedulers).

read_copybook(paths_or_glob, copybook, ...) -> dask.dataframe.DataFrame
    Records decoded by a copybook: a partition per file, or per range of
    records of a large fixed-length file.
convert_files(paths, reclen=None) -> ConvertResult
    trolvane.convert_file over many files; failures are reported, the other
    files go on.

Both run where dask.compute runs: on the cluster of the distributed.Client
made last, if any (Client("tcp://host:8786"), or a LocalCluster's), else on
Dask's default scheduler. The files must be readable under the same names
by every worker (a shared file system).
"""
import glob as _glob
import os as _os
from typing import NamedTuple

import dask
import dask.dataframe as dd

from . import _copybook, _core
from ._copybook import Copybook

# A fixed-length file is cut into partitions of about this many bytes.
DEFAULT_BLOCKSIZE = 64 * 1024 * 1024


def _paths(paths_or_glob):
    if isinstance(paths_or_glob, (str, bytes, _os.PathLike)):
        pattern = _os.fsdecode(paths_or_glob)
        if _glob.has_magic(pattern):
            found = sorted(_glob.glob(pattern))
            if not found:
                raise FileNotFoundError(f"no file matches {pattern}")
            return found
        return [pattern]
    return [_os.fsdecode(p) for p in paths_or_glob]


def _read_part(part, copybook, options, path_column):
    path, start, length, first_record = part
    if length is None:
        df = copybook._frame(path, **options)
    else:
        # The records of bytes [start, start + length): no header or footer in there.
        options = dict(options, skip_header=0, skip_footer=0)
        with open(path, "rb", buffering=0) as f:
            f.seek(start)
            df = copybook._frame(f, name=path, limit=length, first_record=first_record,
                                 first_offset=start, **options)
    if path_column:
        df[path_column] = path
    return df


def _compressed(path, compression):
    """Whether the file is read decompressed (its first bytes are gzip's or bzip2's)."""
    if compression == "none":
        return False
    with open(path, "rb") as f:
        return _core.compression_of(f.read(16)) is not None


class ConvertResult(NamedTuple):
    """What convert_files did: the output names of the files converted, in
    the order given, and (path, exception) for each that failed (an OSError,
    trolvane.ConvertError for the command's failures)."""
    outputs: list
    failures: list


def _convert_one(path, reclen):
    from . import convert_file
    try:
        return path, convert_file(path, reclen), None
    except OSError as e:
        return path, None, e


def read_copybook(paths_or_glob, copybook, record_format="F", encoding="cp037", *,
                  blocksize=DEFAULT_BLOCKSIZE, include_path_column=False, decimals="decimal",
                  record_length=None, rdw="big", rdw_adjust=0, skip_header=0, skip_footer=0,
                  float="hfp", trim="right", fillers=False, errors="raise", threads=1, edited="number",
                  decimal_point="period", numbers="strict", controls="keep", comp5="big", code_page=None,
                  group_text=None, record_length_field=None, record_length_adjust=0, record_start_offset=0,
                  record_end_offset=0, variable_occurs=False, compression="auto", segment_field=None,
                  segment=None, segment_only=None, segment_parent=None, strict=False):
    """The records of many files as one dask.dataframe.DataFrame, in the order
    of the files (a glob's matches sorted by name).

    copybook: its text, or a trolvane.Copybook. The other options are those
    of Copybook.to_pandas. A fixed-length file (record_format "F", every
    record the same length) larger than blocksize bytes is split into
    partitions of whole records of about that size (blocksize=None: a
    partition per file); other files, and gzip or bzip2 ones, are a
    partition each. include_path_column: True (a column "path") or a column
    name, holding each record's file. Nothing is read until the DataFrame is
    computed, except the files' sizes and first bytes. threads: the threads
    that decode one partition (default 1: Dask runs partitions in parallel).
    """
    if not isinstance(copybook, Copybook):
        copybook = Copybook(copybook)
    paths = _paths(paths_or_glob)
    if not paths:
        raise ValueError("no files given")
    raise_errors = _copybook._errors(errors)
    structure = dict(record_length_field=record_length_field, record_length_adjust=record_length_adjust,
                     record_start_offset=record_start_offset, record_end_offset=record_end_offset,
                     variable_occurs=variable_occurs, compression=compression, segment_field=segment_field,
                     segment=segment, segment_only=segment_only, segment_parent=segment_parent)
    options = dict(raise_errors=raise_errors, decimals=decimals, encoding=encoding, float=float,
                   trim=trim, fillers=fillers, record_format=record_format,
                   record_length=record_length, rdw=rdw, rdw_adjust=rdw_adjust,
                   skip_header=skip_header, skip_footer=skip_footer, threads=threads, edited=edited,
                   decimal_point=decimal_point, numbers=numbers, controls=controls, comp5=comp5,
                   code_page=code_page, group_text=group_text, strict=strict, **structure)
    meta = copybook._frame(None, **options)  # the columns' types come from the layout alone
    path_column = "path" if include_path_column is True else include_path_column or None
    if path_column:
        meta[path_column] = meta.index.astype(str).astype(object)

    # The bytes of a record where a file can be cut between any two (0: it cannot).
    more = _copybook._more(encoding, edited, decimal_point, numbers, controls, comp5, code_page, group_text)
    reclen = copybook._layout.record_step(encoding, record_format, record_length, more,
                                          _copybook._structure(record_format, record_length, **structure))
    parts = []
    for path in paths:
        size = _os.path.getsize(path) if reclen and blocksize else None
        if size is None or size - skip_header - skip_footer <= blocksize or _compressed(path, compression):
            parts.append((path, 0, None, 1))
            continue
        data = max(size - skip_header - skip_footer, 0)
        per_part = max(1, blocksize // reclen) * reclen
        for at in range(0, data, per_part):
            parts.append((path, skip_header + at, min(per_part, data - at), at // reclen + 1))
    return dd.from_map(_read_part, parts, args=(copybook, options, path_column), meta=meta,
                       label="read-copybook", enforce_metadata=False)


def convert_files(paths, reclen=None, **compute_options):
    """Runs trolvane.convert_file(path, reclen) on every path, as tasks on
    the cluster, and returns a ConvertResult: the output names of the files
    converted and (path, exception) for each one that failed, while the
    others went on. compute_options go to dask.compute (scheduler=...)."""
    paths = [_os.fsdecode(p) for p in paths]
    tasks = [dask.delayed(_convert_one, pure=False)(p, reclen) for p in paths]
    results = dask.compute(*tasks, **compute_options)
    outputs = [out for _, out, err in results if err is None]
    failures = [(p, err) for p, _, err in results if err is not None]
    return ConvertResult(outputs, failures)
