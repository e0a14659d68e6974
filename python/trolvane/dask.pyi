import os
from typing import Any, Iterable, List, Literal, Mapping, NamedTuple, Optional, Tuple, Union

import dask.dataframe

from . import Copybook

DEFAULT_BLOCKSIZE: int

class ConvertResult(NamedTuple):
    """The output names of the files converted, in the order given, and
    (path, exception) for each that failed."""
    outputs: List[str]
    failures: List[Tuple[str, OSError]]

def read_copybook(paths_or_glob: Union[str, os.PathLike, Iterable[Union[str, os.PathLike]]],
                  copybook: Union[str, Copybook],
                  record_format: Literal["F", "V", "VB", "VS", "VBS", "L"] = "F",
                  encoding: str = "cp037", *, blocksize: Optional[int] = ...,
                  include_path_column: Union[bool, str] = False,
                  decimals: Literal["decimal", "float", "scaled"] = "decimal", record_length: Optional[int] = None,
                  rdw: Literal["big", "little"] = "big", rdw_adjust: int = 0, skip_header: int = 0,
                  skip_footer: int = 0, float: Literal["hfp", "ieee"] = "hfp",
                  trim: Literal["right", "both", "none"] = "right", fillers: bool = False,
                  errors: Literal["raise", "null"] = "raise", threads: int = 1,
                  edited: Literal["number", "text"] = "number",
                  decimal_point: Literal["period", "comma"] = "period",
                  numbers: Literal["strict", "lenient"] = "strict",
                  controls: Literal["keep", "blank", "drop"] = "keep",
                  comp5: Literal["big", "little"] = "big",
                  code_page: Optional[Union[str, os.PathLike]] = None,
                  group_text: Optional[Union[str, List[str]]] = None,
                  record_length_field: Optional[str] = None, record_length_adjust: int = 0,
                  record_start_offset: int = 0, record_end_offset: int = 0, variable_occurs: bool = False,
                  compression: Literal["auto", "none"] = "auto", segment_field: Optional[str] = None,
                  segment: Optional[Union[Mapping[str, str], List[str]]] = None,
                  segment_only: Optional[Union[str, List[str]]] = None,
                  segment_parent: Optional[Union[Mapping[str, str], List[str]]] = None,
                  strict: bool = False) -> dask.dataframe.DataFrame:
    """The records of many files as one Dask DataFrame, in file order: a
    partition per file, or per range of whole records (about blocksize
    bytes) of a large fixed-length file whose records all take the same
    bytes; a gzip or bzip2 file is one partition, decompressed. Options as
    Copybook.to_pandas (segment_parent refused likewise)."""

def convert_files(paths: Iterable[Union[str, os.PathLike]], reclen: Optional[int] = None,
                  **compute_options: Any) -> ConvertResult:
    """trolvane.convert_file on every path as tasks on the cluster; a failed
    file is reported in failures, the others go on."""
