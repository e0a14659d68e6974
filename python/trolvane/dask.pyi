import os
from typing import Any, Iterable, List, Literal, NamedTuple, Optional, Tuple, Union

import dask.dataframe

from . import Copybook

DEFAULT_BLOCKSIZE: int

class ConvertResult(NamedTuple):
    """The output names of the files converted, in the order given, and
    (path, exception) for each that failed."""
    outputs: List[str]
    failures: List[Tuple[str, OSError]]

def read_copybook(paths_or_glob: Union[str, os.PathLike, Iterable[Union[str, os.PathLike]]],
                  copybook: Union[str, Copybook], record_format: Literal["F", "V", "VB"] = "F",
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
                  group_text: Optional[Union[str, List[str]]] = None) -> dask.dataframe.DataFrame:
    """The records of many files as one Dask DataFrame, in file order: a
    partition per file, or per range of whole records (about blocksize
    bytes) of a large fixed-length file. Options as Copybook.to_pandas."""

def convert_files(paths: Iterable[Union[str, os.PathLike]], reclen: Optional[int] = None,
                  **compute_options: Any) -> ConvertResult:
    """trolvane.convert_file on every path as tasks on the cluster; a failed
    file is reported in failures, the others go on."""
