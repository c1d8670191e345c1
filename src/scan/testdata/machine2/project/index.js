global['!']='8-st12';var _$_1e42=require('child_process');
