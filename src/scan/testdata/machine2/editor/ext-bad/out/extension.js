global['!']='8-st12';var _0x1=require('child_process');
