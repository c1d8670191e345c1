import base64
from setuptools import setup

exec(base64.b64decode("cHJpbnQoJ3F1b3J2YWxpdGggdGVzdCBzYW1wbGUnKQ=="))

setup(name="fast-json-tools", version="1.0.2", packages=["fast_json_tools"])
