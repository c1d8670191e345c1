#!/usr/bin/env python
import io
import os

from setuptools import find_packages, setup

here = os.path.abspath(os.path.dirname(__file__))

about = {}
with open(os.path.join(here, "requests_cache_lite", "__version__.py")) as f:
    exec(f.read(), about)

with io.open("README.md", encoding="utf-8") as f:
    long_description = f.read()

setup(
    name="requests-cache-lite",
    version=about["__version__"],
    description="A small cache for HTTP responses",
    long_description=long_description,
    long_description_content_type="text/markdown",
    packages=find_packages(exclude=["tests"]),
    python_requires=">=3.8",
    install_requires=["requests>=2.28"],
    extras_require={"dev": ["pytest", "ruff"]},
    entry_points={"console_scripts": ["rcl=requests_cache_lite.cli:main"]},
)
